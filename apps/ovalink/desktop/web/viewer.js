// The viewer window: shows the current session's screen, sends the user's pointer and keys,
// changes quality, reconnects and hangs up. Every connection step is a command of the
// application; this page only reacts to its answers and events.
import { invoke, listen, Channel, currentWindow, errorText } from './bridge.js';
import { RELAY_GATEWAY } from './relay.js';
import { parseFrameMessage, base64Bytes, FramePainter } from './viewer_frames.js';
import { InputQueue, attachCanvasInput } from './viewer_input.js';
import { createDocsDialog } from './viewer_docs.js';
import { ArrivalWatch } from './viewer_arrivals.js';
import { closedWords } from './session_end.js';

const QUALITY_LABELS = ['流畅', '均衡', '高清', '原画'];
const QUALITY_KEY = 'ovalink-quality';
const MESSAGE_MS = 5000;
const QUALITY_RESUME_MS = 8000;
const FULLSCREEN_REFIT_MS = 50;
const IDLE_TITLE = '未连接';
const IDLE_SUB = '从控制台连接后，画面会显示在这里';

const $ = (id) => document.getElementById(id);
const el = {
  titlebar: $('remote-titlebar'),
  device: $('rw-device'),
  qualityWrap: $('quality-wrap'),
  quality: $('sel-quality'),
  qualityMenu: $('quality-menu'),
  sas: $('btn-sas'),
  docs: $('btn-docs'),
  fullscreen: $('btn-fullscreen'),
  disconnect: $('btn-disconnect'),
  wrap: $('screen-wrap'),
  canvas: $('screen'),
  placeholder: $('screen-placeholder'),
  spinner: document.querySelector('#screen-placeholder .spinner'),
  phTitle: document.querySelector('#screen-placeholder .ph-title'),
  phSub: document.querySelector('#screen-placeholder .ph-sub'),
  fsHint: $('fs-hint'),
  stDevice: $('st-device'),
  stPath: $('st-path'),
  stQuality: $('st-quality'),
  stFps: $('st-fps'),
  stKbps: $('st-kbps'),
  reconnect: $('btn-reconnect'),
  message: $('message'),
};

function storedQuality() {
  try {
    const raw = localStorage.getItem(QUALITY_KEY);
    const level = raw === null || raw.trim() === '' ? NaN : Number(raw);
    return Number.isInteger(level) && level >= 0 && level <= 3 ? level : 1;
  } catch {
    return 1;
  }
}

let currentQuality = storedQuality();
let activeDeviceId = null;
let shownSessionId = null;
let lastConnectArgs = null;
let userHangingUp = false;
let connecting = false;
let qualityResume = null;
let qualityResumeBusy = false;
let frameSize = { w: 0, h: 0 };
let fullscreen = false;
let placeholderShown = true;
// Why the last session ended ({title, detail}), told by the disconnected state until the
// next session or until the window is closed; null when the user ended it.
let endReason = null;
// The host's last figures, shown while they are recent.
let figures = { fps: '', kbps: '' };

// ---- messages ----

let messageTimer = null;
function showMessage(text, info = false) {
  el.message.textContent = text;
  el.message.classList.toggle('info', info);
  el.message.classList.remove('hidden');
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => el.message.classList.add('hidden'), MESSAGE_MS);
}
const showError = (text) => showMessage(text, false);

const docs = createDocsDialog(showError);

// ---- picture ----

function showPlaceholder(title, sub, spinning, ended = false) {
  el.phTitle.textContent = title;
  el.phSub.textContent = sub;
  el.spinner.classList.toggle('hidden', !spinning);
  el.placeholder.classList.toggle('ended', ended);
  el.placeholder.classList.remove('hidden');
  el.canvas.classList.add('hidden');
  placeholderShown = true;
}

function fitCanvas() {
  const width = el.wrap.clientWidth;
  const height = el.wrap.clientHeight;
  if (width < 2 || height < 2 || !frameSize.w || !frameSize.h) return;
  const scale = Math.min(width / frameSize.w, height / frameSize.h);
  el.canvas.style.width = `${Math.max(1, Math.floor(frameSize.w * scale))}px`;
  el.canvas.style.height = `${Math.max(1, Math.floor(frameSize.h * scale))}px`;
}

const painter = new FramePainter(el.canvas, (size) => {
  frameSize = size;
  fitCanvas();
  el.placeholder.classList.add('hidden');
  el.canvas.classList.remove('hidden');
  if (placeholderShown) {
    placeholderShown = false;
    el.canvas.focus();
  }
});

// Answers the shell once the picture is drawn or left out (see FramePainter.submit).
function onChannelMessage(data) {
  const frame = parseFrameMessage(data);
  if (!frame) return { drawn: false };
  arrivals.arrived();
  return painter.submit({ jpeg: frame.jpeg, w: frame.w, h: frame.h });
}

function onFrameEvent(payload) {
  if (!payload || !payload.jpeg) return;
  let jpeg;
  try {
    jpeg = base64Bytes(payload.jpeg);
  } catch {
    return;
  }
  arrivals.arrived();
  painter.submit({ jpeg, w: Number(payload.w) || 0, h: Number(payload.h) || 0 });
}

// ---- the host's figures ----

function showFigures() {
  el.stFps.textContent = figures.fps;
  el.stKbps.textContent = figures.kbps;
  el.stFps.classList.remove('stale');
}

// Figures of a link that has gone quiet would claim a stream that no longer comes: the
// status bar counts the silence instead, and the figures come back with the next arrival.
const arrivals = new ArrivalWatch({
  onQuiet: (seconds) => {
    el.stFps.textContent = `${seconds} 秒未收到画面`;
    el.stFps.classList.add('stale');
    el.stKbps.textContent = '';
  },
  onBack: showFigures,
});

// ---- connected and disconnected ----

const qualityLabel = (level) => QUALITY_LABELS[level] ?? '';

function drawQualityButton() {
  el.quality.textContent = QUALITY_LABELS[currentQuality] ?? QUALITY_LABELS[1];
  for (const item of el.qualityMenu.querySelectorAll('[data-q]')) {
    item.classList.toggle('active', Number(item.dataset.q) === currentQuality);
  }
}

function setSessionButtons(enabled) {
  for (const button of [el.disconnect, el.fullscreen, el.sas, el.docs, el.quality]) {
    button.disabled = !enabled;
  }
}

// `info`: {device, name, path, session_id, quality, quality_label}; `keepPicture` leaves a
// drawn picture on screen (a reconnect, or a status for the session already shown).
function showConnected(info, keepPicture) {
  // A status repeated for the session shown (after a quality change) brings nothing from
  // the host: the silence goes on counting.
  const sameSession =
    activeDeviceId !== null &&
    activeDeviceId === info.device &&
    info.session_id != null &&
    info.session_id === shownSessionId;
  userHangingUp = false;
  endReason = null;
  activeDeviceId = info.device;
  shownSessionId = info.session_id ?? null;
  if (Number.isInteger(info.quality) && info.quality >= 0 && info.quality <= 3) {
    currentQuality = info.quality;
  }
  const name = info.name || '';
  const label = name ? `${name}（${info.device}）` : `设备 ${info.device}`;
  if (!keepPicture || !frameSize.w) {
    showPlaceholder('正在加载画面…', `已连接 ${name || label}，等待首帧`, true);
  }
  el.device.textContent = label;
  el.device.classList.add('on');
  el.stDevice.textContent = label;
  el.stPath.textContent = info.path ?? '';
  el.stPath.classList.add('ok');
  const shownLabel = info.quality_label ?? qualityLabel(info.quality);
  el.stQuality.textContent = shownLabel ? `画质 ${shownLabel}` : '';
  figures = { fps: '', kbps: '' };
  if (!sameSession) arrivals.start();
  if (!arrivals.quiet) showFigures();
  setSessionButtons(true);
  el.reconnect.classList.add('hidden');
  document.title = name || 'Vantorra';
  drawQualityButton();
}

// The placeholder tells why the last session ended, when the page knows (endReason).
function showDisconnected(offerReconnect) {
  activeDeviceId = null;
  shownSessionId = null;
  arrivals.stop();
  figures = { fps: '', kbps: '' };
  frameSize = { w: 0, h: 0 };
  painter.reset();
  el.canvas.width = 0;
  el.canvas.height = 0;
  el.canvas.style.width = '0px';
  el.canvas.style.height = '0px';
  if (endReason) showPlaceholder(endReason.title, endReason.detail || IDLE_SUB, false, true);
  else showPlaceholder(IDLE_TITLE, IDLE_SUB, false);
  el.device.textContent = '未连接';
  el.device.classList.remove('on');
  el.stDevice.textContent = '—';
  for (const field of [el.stPath, el.stQuality, el.stFps, el.stKbps]) field.textContent = '';
  el.stPath.classList.remove('ok');
  el.stFps.classList.remove('stale');
  setSessionButtons(false);
  closeQualityMenu();
  el.reconnect.classList.toggle('hidden', !(offerReconnect && lastConnectArgs));
  document.title = 'Vantorra';
  docs.close();
  setFullscreen(false);
}

// The session is over for a reason the user must see: the message bar says `message` for a
// while, the disconnected state keeps `title` and `detail`.
function showEnded(title, detail, message = `${title}：${detail}`) {
  endReason = { title, detail };
  showDisconnected(true);
  showError(message);
}

// ---- reconnect and hang up ----

// Resolves true when connected again; a failure leaves the disconnected state and, unless
// `quiet`, shows the error. `onError(text)` sees the failure text in both cases.
async function reconnect(quiet, onError) {
  if (!lastConnectArgs || connecting) return false;
  connecting = true;
  const target = lastConnectArgs;
  if (!quiet) showPlaceholder('正在重新连接…', target.name || '对方', true);
  const pathText = String(target.path ?? '');
  const path = pathText === 'gateway' || pathText.includes('网关') ? 'gateway' : 'direct';
  const args = {
    path,
    addr: target.addr ?? null,
    gateway: path === 'gateway' ? RELAY_GATEWAY : null,
    gatewayToken: null,
    device: target.device,
    name: target.name || null,
    fp: target.fp || null,
    password: null,
    fps: null,
    quality: currentQuality,
  };
  try {
    const info = await invoke('connect', args);
    lastConnectArgs = { ...target, path, quality: currentQuality };
    showConnected(
      {
        device: info?.device ?? target.device,
        name: info?.name ?? target.name,
        path: info?.path ?? path,
        session_id: info?.session_id,
        quality: info?.quality ?? currentQuality,
        quality_label: info?.quality_label,
      },
      true,
    );
    return true;
  } catch (err) {
    const text = errorText(err);
    if (onError) onError(text);
    if (quiet) showDisconnected(true);
    else showEnded('重新连接失败', text, text);
    return false;
  } finally {
    connecting = false;
  }
}

async function hangUp() {
  userHangingUp = true;
  qualityResume = null;
  endReason = null;
  invoke('hide_viewer').catch(() => {});
  try {
    await invoke('disconnect');
  } catch (err) {
    showError(errorText(err));
  }
  showDisconnected(true);
}

// ---- quality ----

function closeQualityMenu() {
  el.qualityMenu.classList.add('hidden');
  el.titlebar.classList.remove('menu-open');
}

function toggleQualityMenu() {
  if (el.quality.disabled) return;
  const open = el.qualityMenu.classList.contains('hidden');
  el.qualityMenu.classList.toggle('hidden', !open);
  el.titlebar.classList.toggle('menu-open', open);
}

async function chooseQuality(level) {
  closeQualityMenu();
  currentQuality = level;
  drawQualityButton();
  try {
    localStorage.setItem(QUALITY_KEY, String(level));
  } catch {
    // Storage failures change nothing the user sees.
  }
  if (activeDeviceId === null) return;
  const token = {};
  qualityResume = { left: 2, token };
  try {
    const answer = await invoke('set_stream_quality', { quality: level });
    const label = answer?.quality_label ?? '';
    el.stQuality.textContent = label ? `画质 ${label}` : '';
    showMessage(`已切换画质：${label || level}`, true);
    if (lastConnectArgs) lastConnectArgs.quality = level;
    setTimeout(() => {
      if (qualityResume?.token === token && activeDeviceId !== null) qualityResume = null;
    }, QUALITY_RESUME_MS);
  } catch (err) {
    let failure = errorText(err);
    const ok = await reconnect(true, (text) => (failure = text));
    if (qualityResume?.token === token) qualityResume = null;
    if (!ok) {
      showEnded('切换画质失败', failure, failure);
      drawQualityButton();
    }
  }
}

// A session lost soon after a quality change: the host may have dropped it while switching
// encoders, so reconnect quietly, at most twice, before telling the user.
async function resumeAfterQualityChange(reason) {
  if (qualityResumeBusy || connecting) return;
  if (qualityResume.left === 0) {
    qualityResume = null;
    showEnded('切换画质失败', reason || '连接中断');
    return;
  }
  qualityResume.left -= 1;
  qualityResumeBusy = true;
  try {
    let failure = '';
    const ok = await reconnect(true, (text) => (failure = text));
    if (!ok) {
      qualityResume = null;
      showEnded('切换画质失败', failure || reason || '连接中断');
    }
  } finally {
    qualityResumeBusy = false;
  }
}

// ---- events ----

function onStatus(status, keepPicture) {
  if (status?.connected) {
    const previous = lastConnectArgs;
    if (!previous || previous.device !== status.device) {
      lastConnectArgs = {
        path: String(status.path ?? '').includes('网关') ? 'gateway' : 'direct',
        device: status.device,
        name: status.name,
        addr: previous?.addr ?? null,
        fp: previous?.fp ?? null,
      };
    }
    showConnected(status, keepPicture);
    adoptSessionTarget(status.device);
  } else if (!document.hidden && !userHangingUp && qualityResume === null) {
    showDisconnected(true);
  }
}

// A status names the session's device but not the address it was reached at, which a
// direct reconnect needs: the application's last target, set by the connect that made this
// session, has it.
async function adoptSessionTarget(device) {
  try {
    const target = await invoke('last_target');
    if (target?.device !== device || lastConnectArgs?.device !== device) return;
    lastConnectArgs = { ...lastConnectArgs, addr: target.addr ?? null, fp: target.fp ?? null };
  } catch (err) {
    console.warn('读取最近目标失败', errorText(err));
  }
}

function onClosed(payload) {
  const kind = payload?.kind;
  const reason = String(payload?.reason ?? '');
  if (userHangingUp) {
    endReason = null;
    showDisconnected(true);
    return;
  }
  if (document.hidden) {
    // Nobody reads a message now; the window shows the reason when it is brought back.
    endReason = closedWords(kind, reason);
    showDisconnected(true);
    return;
  }
  if (qualityResume && kind !== 'revoked') {
    resumeAfterQualityChange(reason);
    return;
  }
  const words = closedWords(kind, reason);
  showEnded(words.title, words.detail);
}

function onStats(payload) {
  if (activeDeviceId === null) return;
  const fps = Number(payload?.fps_x10);
  const kbps = Number(payload?.kbps);
  if (Number.isFinite(fps)) figures.fps = `${(fps / 10).toFixed(1)} fps`;
  if (Number.isFinite(kbps)) figures.kbps = `${kbps} kbps`;
  arrivals.arrived();
  showFigures();
}

// ---- full screen ----

function refitSoon() {
  fitCanvas();
  setTimeout(fitCanvas, FULLSCREEN_REFIT_MS);
}

function setFullscreen(on) {
  if (on && activeDeviceId === null) return;
  if (on === fullscreen) return;
  fullscreen = on;
  document.body.classList.toggle('remote-fs', on);
  currentWindow()
    .setFullscreen(on)
    .catch((err) => console.warn('全屏切换失败', err));
  el.fullscreen.textContent = on ? '退出全屏' : '全屏';
  el.fsHint.classList.toggle('hidden', !on);
  refitSoon();
  if (on) el.canvas.focus();
}

// ---- input ----

const inputs = new InputQueue(
  (payload) => invoke('send_input', payload),
  (payload, err) => console.warn('发送输入失败', payload.kind, errorText(err)),
);

function queueInput(payload) {
  if (activeDeviceId !== null) inputs.push(payload);
}

attachCanvasInput(el.canvas, {
  active: () => activeDeviceId !== null,
  frameSize: () => frameSize,
  send: queueInput,
});

// ---- wiring ----

function wireControls() {
  el.quality.addEventListener('click', toggleQualityMenu);
  for (const item of el.qualityMenu.querySelectorAll('[data-q]')) {
    item.addEventListener('click', () => chooseQuality(Number(item.dataset.q)));
  }
  document.addEventListener('pointerdown', (e) => {
    if (!el.qualityWrap.contains(e.target)) closeQualityMenu();
  });
  el.sas.addEventListener('click', () => queueInput({ kind: 'sas' }));
  el.docs.addEventListener('click', () => docs.open());
  el.fullscreen.addEventListener('click', () => setFullscreen(!fullscreen));
  el.disconnect.addEventListener('click', hangUp);
  el.reconnect.addEventListener('click', () => reconnect(false));
  window.addEventListener('keydown', (e) => {
    if (e.key === 'F11') {
      e.preventDefault();
      setFullscreen(!fullscreen);
    } else if (e.key === 'Escape') {
      if (fullscreen) setFullscreen(false);
      else if (docs.isOpen()) docs.close();
    }
  });
  window.addEventListener('resize', () => {
    if (activeDeviceId !== null) fitCanvas();
  });
}

function listenAll() {
  const handlers = {
    'gui://frame': onFrameEvent,
    'gui://stats': onStats,
    'gui://viewer-hidden': () => {
      userHangingUp = true;
      qualityResume = null;
      // Closing the window dismisses the reason of a session that had ended.
      endReason = null;
      if (activeDeviceId === null) showDisconnected(true);
    },
    'gui://closed': onClosed,
    'gui://status': (payload) => onStatus(payload, frameSize.w > 0),
    'gui://file': (payload) => docs.showFileEvent(payload),
  };
  return Promise.all(
    Object.entries(handlers).map(([event, handler]) =>
      listen(event, (message) => handler(message.payload)),
    ),
  );
}

async function registerFrameChannel() {
  try {
    const channel = new Channel();
    channel.onmessage = onChannelMessage;
    await invoke('register_frame_channel', { channel });
  } catch (err) {
    console.warn('画面通道注册失败', errorText(err));
  }
}

async function start() {
  wireControls();
  await listenAll();
  await registerFrameChannel();
  drawQualityButton();
  try {
    const target = await invoke('last_target');
    if (target && (!lastConnectArgs || lastConnectArgs.device === target.device)) {
      lastConnectArgs = { ...lastConnectArgs, ...target };
    }
  } catch (err) {
    console.warn('读取最近目标失败', errorText(err));
  }
  try {
    const status = await invoke('status');
    if (status?.connected) onStatus(status, false);
  } catch (err) {
    console.warn('读取连接状态失败', errorText(err));
  }
}

start();
