// The floating ball: a left click brings the main window back, a right click opens a small
// panel with the connection state and four actions. The window grows while the panel is
// open so the panel is not cut off.
import { invoke, listen, errorText, currentWindow } from './bridge.js';
import { RELAY_GATEWAY } from './relay.js';

const QUALITY_KEY = 'ovalink-quality';

const ball = document.getElementById('ball');
const dot = document.getElementById('dot');
const panel = document.getElementById('panel');
const panelStatus = document.getElementById('panel-status');

let panelOpen = false;

function setDot(state) {
  dot.className = state;
}

// `status`: the status record of the application, or the short not-connected form.
function setStatus(status) {
  const connected = status?.connected === true;
  setDot(connected ? 'ok' : 'idle');
  panelStatus.textContent = connected
    ? `${status.name || '设备'} · ${status.path || '已连接'}`
    : '未连接';
}

const notConnected = { connected: false };

// The corner radius of `element`'s border box in pixels.
function cornerRadius(element, box) {
  const radius = getComputedStyle(element).borderTopLeftRadius;
  const value = parseFloat(radius) || 0;
  return radius.endsWith('%') ? (value / 100) * Math.min(box.width, box.height) : value;
}

// What of the window is not see-through: the ball, and the panel while it is open. The shell
// cuts the window to it where the screen cannot show see-through pixels (they would be
// black), and lets the pointer through elsewhere.
function declareShape() {
  const areas = [ball, panel]
    .filter((element) => !element.classList.contains('hidden'))
    .map((element) => {
      const box = element.getBoundingClientRect();
      const r = cornerRadius(element, box);
      return { x: box.left, y: box.top, w: box.width, h: box.height, r };
    });
  try {
    currentWindow()
      .setShape(areas)
      .catch(() => {});
  } catch {
    // A shell without shapes shows the whole window.
  }
}

// Resolves once the window has its new size (or the shell refused; the panel shows anyway).
// The shape goes first: a growing window shows the panel at once, a shrinking one no black.
async function togglePanel(wish) {
  panelOpen = wish === undefined ? !panelOpen : wish;
  panel.classList.toggle('hidden', !panelOpen);
  declareShape();
  await invoke('set_ball_panel', { open: panelOpen }).catch(() => {});
}

function storedQuality() {
  try {
    const raw = localStorage.getItem(QUALITY_KEY);
    return ['0', '1', '2', '3'].includes(raw) ? Number(raw) : 1;
  } catch {
    return 1;
  }
}

async function reconnect() {
  await togglePanel(false);
  try {
    const target = await invoke('last_target');
    if (target === null || target === undefined) {
      panelStatus.textContent = '无最近目标';
      await togglePanel(true);
      return;
    }
    await invoke('connect', {
      path: target.path,
      addr: target.addr ?? null,
      gateway: target.path === 'gateway' ? RELAY_GATEWAY : null,
      gatewayToken: null,
      device: target.device,
      name: target.name ?? null,
      fp: target.fp ?? null,
      password: null,
      fps: null,
      quality: storedQuality(),
    });
  } catch (err) {
    panelStatus.textContent = errorText(err);
    setDot('warn');
    await togglePanel(true);
  }
}

async function disconnect() {
  await invoke('disconnect').catch(() => {});
  setStatus(notConnected);
  await togglePanel(false);
}

ball.addEventListener('click', (e) => {
  if (e.detail > 1) return; // the second click of a double click
  togglePanel(false);
  invoke('show_main').catch(() => {});
});
ball.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  togglePanel();
});
document.getElementById('btn-open').addEventListener('click', async () => {
  await togglePanel(false);
  invoke('show_main').catch(() => {});
});
document.getElementById('btn-reconnect').addEventListener('click', reconnect);
document.getElementById('btn-disconnect').addEventListener('click', disconnect);
document.getElementById('btn-quit').addEventListener('click', () => {
  invoke('quit_app').catch(() => {});
});

async function start() {
  await listen('gui://status', (message) => setStatus(message.payload));
  await listen('gui://closed', () => {
    setStatus(notConnected);
    setDot('warn');
  });
  await togglePanel(false);
  try {
    setStatus(await invoke('status'));
  } catch {
    // The ball keeps its first "未连接".
  }
}

start();
