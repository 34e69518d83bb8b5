// The connect page: the local identity, the connect bar, the session card, the peer list,
// and what the page does with the session events.
import { invoke, errorText } from './bridge.js';
import { RELAY_GATEWAY } from './relay.js';
import { closedWords } from './session_end.js';
import {
  state,
  KEYS,
  storage,
  $,
  show,
  el,
  showMessage,
  clearMessage,
  setBusy,
  updateModeButtons,
  relayGateway,
  whileBusy,
  localDateTime,
} from './main_ui.js';
import { syncHostToMode } from './main_settings.js';

const DISCOVERY_PORT = 43121;
const DISCOVERY_WAIT_MS = 2500;
const DROP_CHECK_MS = 1500;
const IDENTITY_CHECK_MS = 2000;

const deviceName = (id) => `设备 ${id}`;

// ---- identity -------------------------------------------------------------------------

let identityShown = 0; // counts the identities shown, so a late check never undoes a newer one

function showIdentity(id) {
  identityShown += 1;
  state.localId = id;
  $('local-display-id').textContent = id.display_id || '—';
  $('local-access-code').textContent = id.access_code || '（未保存，请重置）';
  // A host accepts a one-shot code only once its replacement is written: one that cannot be
  // renewed opens nothing, so the panel says why instead of offering it.
  const stuck = Boolean(id.temp_access_code && id.temp_renew_error);
  $('local-temp-code').textContent = stuck ? '（无法换新）' : id.temp_access_code || '（无）';
  let expiry = '';
  if (stuck) {
    expiry = id.temp_renew_error;
  } else if (id.temp_access_code) {
    expiry = id.temp_expires_at
      ? `有效至 ${localDateTime(id.temp_expires_at)}`
      : '无固定期限（用完即换）';
    if (id.temp_one_shot === true) expiry += ' · 用完自动换新';
  }
  $('temp-expiry').textContent = expiry;
  $('temp-expiry').classList.toggle('stuck', stuck);
}

export async function refreshLocalIdentity() {
  try {
    showIdentity(await invoke('local_identity'));
  } catch (err) {
    for (const id of ['local-display-id', 'local-access-code', 'local-temp-code']) {
      $(id).textContent = '错误';
    }
    $('temp-expiry').textContent = '';
    showMessage(errorText(err));
  }
}

// The host replaces a one-shot temporary code as soon as it was used, and a code expires:
// while the page is shown it reads the identity again every few seconds, so it never offers
// a code that no longer opens this machine. A failed check leaves the panel as it is.
async function checkLocalIdentity() {
  if (document.hidden) return;
  const before = identityShown;
  try {
    const id = await invoke('local_identity');
    if (identityShown === before) showIdentity(id);
  } catch {
    // The next check, or a refresh by the user, tells.
  }
}

export function keepIdentityCurrent() {
  setInterval(checkLocalIdentity, IDENTITY_CHECK_MS);
  document.addEventListener('visibilitychange', checkLocalIdentity);
}

async function copyValue(label, value) {
  if (!value) return;
  try {
    await navigator.clipboard.writeText(value);
    showMessage(`已复制${label}`, false);
  } catch {
    showMessage(`${label}：${value}`, false);
  }
}

const COPY_SOURCES = {
  'btn-copy-id': ['本机 ID', (id) => id.display_id],
  'btn-copy-perm': ['长久密码', (id) => id.access_code],
  'btn-copy-temp': ['临时密码', (id) => (id.temp_renew_error ? null : id.temp_access_code)],
};

async function resetPermanentCode() {
  if (state.connecting) return;
  if (!confirm('确定重置长久密码？旧长久密码立即失效（临时密码不受影响）。')) return;
  await whileBusy('重置长久密码…', async () => {
    try {
      const id = await invoke('reset_local_password', { password: null });
      showIdentity(id);
      showMessage(`长久密码已更新：${id.access_code ?? ''}`, false);
    } catch (err) {
      showMessage(errorText(err));
    }
  });
}

async function refreshTemporaryCode() {
  await whileBusy('换新临时密码…', async () => {
    try {
      const id = await invoke('refresh_temp_password');
      showIdentity(id);
      showMessage(`临时密码已换新：${id.temp_access_code ?? ''}`, false);
    } catch (err) {
      showMessage(errorText(err));
    }
  });
}

// ---- connection mode ------------------------------------------------------------------

// `follow`: let a running embedded host follow a real change of mode (not at start-up,
// before any host was started).
export function setConnectMode(mode, { follow = true } = {}) {
  const next = mode === 'relay' ? 'relay' : 'direct';
  const changed = next !== state.connectMode;
  state.connectMode = next;
  storage.set(KEYS.connectMode, next);
  $('mode-direct').classList.toggle('active', next === 'direct');
  $('mode-relay').classList.toggle('active', next === 'relay');
  const badge = $('mode-badge');
  badge.textContent = next === 'relay' ? '中继' : '直连';
  badge.classList.toggle('relay', next === 'relay');
  for (const node of document.querySelectorAll('.mode-only-direct')) show(node, next === 'direct');
  for (const node of document.querySelectorAll('.mode-only-relay')) show(node, next === 'relay');
  updateModeButtons();
  if (changed && follow) syncHostToMode();
}

// ---- connecting -----------------------------------------------------------------------

export async function connectById() {
  if (state.connecting) return;
  const raw = $('target-id').value.trim();
  if (!raw) {
    showMessage('请填写对方 ID（可从对方「本机身份」复制）');
    return;
  }
  let device;
  try {
    device = await invoke('parse_target_id', { raw });
  } catch (err) {
    showMessage(errorText(err));
    return;
  }
  const name = deviceName(device);
  if (state.connectMode === 'relay') {
    await connectByArgs(
      { path: 'gateway', addr: null, gateway: RELAY_GATEWAY, device, name },
      'relay',
    );
    return;
  }
  const addr = $('target-addr').value.trim();
  // Without an address the connection tries the LAN only, never the gateway.
  const path = addr ? 'direct' : 'auto';
  await connectByArgs({ path, addr: addr || null, gateway: null, device, name }, 'direct');
}

export async function connectByArgs(args, mode) {
  if (state.connecting) return;
  state.userHangingUp = false;
  setBusy(true, `连接 ${args.name || args.device} …`);
  clearMessage();
  try {
    const gateway = mode === 'relay' || args.path === 'gateway' ? relayGateway() : args.gateway;
    const quality = args.quality ?? state.currentQuality;
    state.lastConnectArgs = { ...args, gateway, quality };
    if (state.activeDeviceId !== null) {
      await invoke('disconnect').catch(() => {});
      state.activeDeviceId = null;
    }
    const info = await invoke('connect', {
      path: args.path,
      addr: args.addr || null,
      gateway: gateway || null,
      gatewayToken: null,
      device: args.device,
      name: args.name || null,
      fp: null,
      password: $('credential').value.trim() || null,
      fps: null,
      quality,
    });
    if (typeof info?.quality === 'number') state.currentQuality = info.quality;
    setConnectedUi(info);
    showMessage(`已连接 ${info.name ?? args.name ?? ''}（${info.path ?? ''}）`, false);
    refreshSessions();
  } catch (err) {
    showMessage(errorText(err));
    setDisconnectedUi();
  } finally {
    setBusy(false);
  }
}

// The live device's list entry is "lan" for a direct route, "gateway" for a bridged one and
// "" (shown as "发现") when the route is unknown.
function sourceOfPath(path) {
  if (!path) return '';
  if (path === 'direct' || path === 'auto' || path.includes('直连')) return 'lan';
  return 'gateway';
}

function liveEntry(device, name, path) {
  const last = state.lastConnectArgs;
  const fromLast = last && last.device === device;
  return {
    device_id: device,
    name: name || (fromLast && last.name) || deviceName(device),
    addr: (fromLast && last.addr) || '',
    source: sourceOfPath(path),
    online: true,
    group: '',
  };
}

// Why the last session ended stays on the page until the next one, as the viewer keeps it:
// the message bar that says it first hides itself after a few seconds.
function showSessionEnd({ title, detail }) {
  $('session-end-title').textContent = title;
  $('session-end-reason').textContent = detail;
  show($('session-end'), true);
}

// From a connect answer or a connected status record.
export function setConnectedUi(record) {
  state.userHangingUp = false;
  cancelDropCheck();
  show($('session-end'), false);
  state.activeDeviceId = record.device;
  $('session-title').textContent = `正在看 ${record.name || '对方'}`;
  $('session-sub').textContent = [record.path, record.quality_label, '画面在单独的窗口']
    .filter(Boolean)
    .join(' · ');
  show($('session-card'), true);
  $('btn-show-viewer').disabled = false;
  $('btn-disconnect').disabled = false;
  if (typeof record.quality === 'number') state.currentQuality = record.quality;
  state.deviceCache = [
    liveEntry(record.device, record.name, record.path),
    ...state.deviceCache.filter((d) => d.device_id !== record.device),
  ];
  renderPeerList();
}

export function setDisconnectedUi() {
  state.activeDeviceId = null;
  show($('session-card'), false);
  $('btn-show-viewer').disabled = true;
  $('btn-disconnect').disabled = true;
  renderPeerList();
}

async function hangUp() {
  state.userHangingUp = true;
  cancelDropCheck();
  await invoke('hide_viewer').catch(() => {});
  try {
    await invoke('disconnect');
  } catch (err) {
    showMessage(errorText(err));
  }
  setDisconnectedUi();
  showMessage('已断开连接', false);
}

// ---- drop check -----------------------------------------------------------------------

let dropTimer = null;
let dropTold = false; // the pending check carries a kind or a reason

function cancelDropCheck() {
  clearTimeout(dropTimer);
  dropTimer = null;
  dropTold = false;
}

// A session may end without the page's doing: look again a moment later and report it
// unless a session is live by then. The not-connected status that follows a closed event
// asks for a check without words: it leaves the pending one, which tells why.
export function scheduleConsoleDrop(kind, reason) {
  const told = Boolean(kind || reason);
  if (!told && dropTimer !== null && dropTold) return;
  cancelDropCheck();
  dropTold = told;
  dropTimer = setTimeout(async () => {
    dropTimer = null;
    dropTold = false;
    let status;
    try {
      status = await invoke('status');
    } catch {
      return;
    }
    if (status?.connected) return;
    setDisconnectedUi();
    if (!told) return;
    const words = closedWords(kind, reason);
    showMessage(`${words.title}：${words.detail}`);
    showSessionEnd(words);
  }, DROP_CHECK_MS);
}

// ---- peers ----------------------------------------------------------------------------

export async function refreshDevices(kind) {
  if (state.connecting) return;
  const credential = $('credential').value;
  if (kind === 'lan' && !credential.trim()) {
    showMessage('局域网发现请先填写对方密码（被控端左侧「长久密码」或「临时密码」）');
    return;
  }
  await whileBusy(kind === 'lan' ? '发现中…' : '拉取列表…', async () => {
    clearMessage();
    try {
      const found =
        kind === 'lan'
          ? await invoke('discover', {
              port: DISCOVERY_PORT,
              waitMs: DISCOVERY_WAIT_MS,
              credential: credential || null,
            })
          : // The password field holds the other machine's access code, which is no
            // gateway credential: the gateway must never see it. The list is asked for
            // with the same default credential a relay connect uses.
            await invoke('list_gateway_devices', { gateway: relayGateway(), token: null });
      const devices = Array.isArray(found) ? found : [];
      const live = state.deviceCache.find((d) => d.device_id === state.activeDeviceId);
      const keepLive =
        state.activeDeviceId !== null &&
        live &&
        !devices.some((d) => d.device_id === live.device_id);
      state.deviceCache = keepLive ? [live, ...devices] : devices;
      renderPeerList();
    } catch (err) {
      showMessage(errorText(err));
    }
  });
}

export async function refreshSessions() {
  try {
    const list = await invoke('list_sessions');
    state.sessionCache = Array.isArray(list) ? list : [];
    renderPeerList();
  } catch (err) {
    state.sessionCache = [];
    $('peers').replaceChildren(el('div', 'peers-error', errorText(err)));
  }
}

function tagOf(device, live) {
  if (live) return '当前';
  if (device.source === 'lan') return '局域网';
  if (device.source === 'gateway') return '网关';
  return '发现';
}

function peerRow(className, title, tag, detail) {
  const row = el('div', `peer ${className}`.trim());
  const head = el('div', 'peer-head');
  head.append(el('span', 'peer-name', title), el('span', 'tag', tag));
  row.append(head, el('div', 'peer-detail', detail));
  return row;
}

function deviceRow(device) {
  const live = device.device_id === state.activeDeviceId;
  let detail = `ID ${device.device_id}`;
  if (device.addr) detail += ` · ${device.addr}`;
  if (device.group) detail += ` · ${device.group}`;
  if (!device.online && !live) detail += ' · 离线';
  const classes = [live ? 'active' : '', device.online ? '' : 'offline'].join(' ');
  const row = peerRow(
    classes,
    device.name || deviceName(device.device_id),
    tagOf(device, live),
    detail,
  );
  if (!live) row.addEventListener('click', () => connectToDevice(device));
  return row;
}

function connectToDevice(device) {
  const name = device.name || deviceName(device.device_id);
  $('target-id').value = String(device.device_id);
  if (device.source === 'lan') {
    setConnectMode('direct');
    $('target-addr').value = device.addr || '';
    // An entry from a LAN-only connection may carry no address: look for it on the LAN again.
    const path = device.addr ? 'direct' : 'auto';
    connectByArgs(
      { path, addr: device.addr || null, gateway: null, device: device.device_id, name },
      'direct',
    );
  } else {
    setConnectMode('relay');
    connectByArgs(
      { path: 'gateway', addr: null, gateway: RELAY_GATEWAY, device: device.device_id, name },
      'relay',
    );
  }
}

function sessionRow(session) {
  const live = session.device_id === state.activeDeviceId;
  const row = peerRow(
    live ? 'active' : '',
    deviceName(session.device_id),
    live ? '当前·免密' : '免密',
    session.saved_at ?? '',
  );
  const forget = el('button', 'ghost small forget', '清除');
  forget.type = 'button';
  forget.addEventListener('click', async (event) => {
    event.stopPropagation();
    try {
      await invoke('forget_session', { device: session.device_id });
    } catch {
      return;
    }
    await refreshSessions();
    showMessage(`已清除设备 ${session.device_id} 的免密会话`, false);
  });
  row.prepend(forget);
  row.addEventListener('click', () => {
    $('target-id').value = String(session.device_id);
    connectById();
  });
  return row;
}

export function renderPeerList() {
  const live = state.activeDeviceId;
  let devices = state.deviceCache;
  if (live !== null) {
    const entry =
      devices.find((d) => d.device_id === live) ??
      liveEntry(live, null, state.lastConnectArgs?.path);
    devices = [entry, ...devices.filter((d) => d.device_id !== live)];
    state.deviceCache = devices;
  }
  const peers = $('peers');
  if (devices.length === 0 && state.sessionCache.length === 0) {
    peers.replaceChildren(el('div', 'empty', '尚无设备或会话'));
    return;
  }
  const deviceSection = el('div', 'peer-section');
  deviceSection.append(el('h3', '', '设备 / 当前'), ...devices.map(deviceRow));
  const sessionSection = el('div', 'peer-section');
  sessionSection.append(el('h3', '', '最近会话（免密）'));
  if (state.sessionCache.length === 0) {
    sessionSection.append(el('div', 'empty', '暂无已存免密会话'));
  } else {
    sessionSection.append(...state.sessionCache.map(sessionRow));
  }
  peers.replaceChildren(deviceSection, sessionSection);
}

// ---- events ---------------------------------------------------------------------------

export function onStatus({ payload }) {
  if (payload?.connected) {
    setConnectedUi(payload);
  } else if (!state.userHangingUp) {
    scheduleConsoleDrop();
  }
}

export async function onClosed({ payload }) {
  const kind = payload?.kind;
  const reason = payload?.reason;
  if (kind === 'revoked' && state.lastConnectArgs) {
    // The host no longer honours the saved token: drop it so the next connect asks for a code.
    await invoke('forget_session', { device: state.lastConnectArgs.device })
      .then(() => refreshSessions())
      .catch(() => {});
    refreshLocalIdentity();
  }
  scheduleConsoleDrop(kind, reason);
}

export function onLog({ payload }) {
  const msg = payload?.msg;
  if (!msg) return;
  if (payload.level === 'error') {
    showMessage(msg);
  } else if (payload.level === 'warn') {
    console.warn('[ovalink]', msg);
  } else {
    console.info('[ovalink]', msg);
  }
}

// ---- wiring ---------------------------------------------------------------------------

export function wireConnectPage() {
  for (const [id, [label, pick]] of Object.entries(COPY_SOURCES)) {
    $(id).addEventListener('click', () =>
      copyValue(label, state.localId ? pick(state.localId) : ''),
    );
  }
  $('btn-reset-perm').addEventListener('click', resetPermanentCode);
  $('btn-refresh-temp').addEventListener('click', refreshTemporaryCode);
  $('btn-connect').addEventListener('click', connectById);
  for (const id of ['target-id', 'credential', 'target-addr']) {
    $(id).addEventListener('keydown', (event) => {
      if (event.key === 'Enter') connectById();
    });
  }
  $('btn-discover').addEventListener('click', () => refreshDevices('lan'));
  $('btn-list').addEventListener('click', () => refreshDevices('gateway'));
  $('btn-disconnect').addEventListener('click', hangUp);
  $('btn-show-viewer').addEventListener('click', () =>
    invoke('show_viewer').catch((err) => showMessage(errorText(err))),
  );
  $('btn-to-ball').addEventListener('click', () => invoke('minimize_to_ball').catch(() => {}));
  $('btn-refresh-peers').addEventListener('click', refreshSessions);
}

// The target of the last successful connect pre-fills the bar.
export function applyLastTarget(target) {
  if (!target || typeof target !== 'object' || target.device === undefined) return;
  $('target-id').value = String(target.device);
  if (target.addr) $('target-addr').value = target.addr;
  const relay = target.path === 'gateway';
  setConnectMode(relay ? 'relay' : 'direct');
  state.lastConnectArgs = { ...target, gateway: relay ? relayGateway() : null };
}
