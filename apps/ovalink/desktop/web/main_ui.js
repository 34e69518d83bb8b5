// The main page's shared pieces: the script state, local storage, the message bar, the busy
// state and the built-in gateway. Everything outside text reaches the DOM as textContent.
import { RELAY_GATEWAY } from './relay.js';

export const state = {
  connecting: false,
  connectMode: 'direct',
  lastConnectArgs: null,
  activeDeviceId: null,
  currentQuality: 1,
  deviceCache: [],
  sessionCache: [],
  localId: null,
  userHangingUp: false,
  viewerOnly: false,
  // The local host's settings pages.
  hostAllowControl: true,
  hostSyncGen: 0,
  updateOffer: null,
};

export const KEYS = {
  quality: 'ovalink-quality',
  connectMode: 'ovalink-connect-mode',
  defaultGateway: 'ovalink-default-gateway',
  updateUrl: 'ovalink-update-url',
  hostAllowControl: 'ovalink-host-allow-control',
  autoHost: 'ovalink-auto-host',
  closeBehavior: 'ovalink-close-behavior',
  autoUpdate: 'ovalink-auto-update',
};

// Storage can be missing or refuse (private mode, full quota): the page then runs on its
// defaults.
export const storage = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch {
      /* ignored: settings fall back to their defaults */
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      /* ignored */
    }
  },
};

export const $ = (id) => document.getElementById(id);

export function show(element, visible) {
  element.classList.toggle('hidden', !visible);
}

// An element with a class and a text, the only way peer text enters the page.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

const MESSAGE_MS = 5000;
let messageTimer = null;

export function showMessage(text, isError = true) {
  const bar = $('message');
  clearTimeout(messageTimer);
  messageTimer = null;
  if (!text) {
    show(bar, false);
    return;
  }
  bar.textContent = String(text);
  bar.classList.toggle('info', !isError);
  show(bar, true);
  messageTimer = setTimeout(() => {
    messageTimer = null;
    show(bar, false);
  }, MESSAGE_MS);
}

export function clearMessage() {
  showMessage('');
}

export function setBusy(on, text = '处理中…') {
  state.connecting = on;
  const busy = $('busy');
  busy.textContent = text;
  show(busy, on);
  // What a busy page would refuse is not offered: a click on it is not silently dropped.
  for (const id of ['btn-connect', 'btn-reset-perm', 'btn-refresh-temp']) $(id).disabled = on;
  updateModeButtons();
}

// "局域网发现" only when idle in direct mode, "网关列表" only when idle in relay mode.
export function updateModeButtons() {
  $('btn-discover').disabled = state.connecting || state.connectMode !== 'direct';
  $('btn-list').disabled = state.connecting || state.connectMode !== 'relay';
}

export function relayGateway() {
  $('gateway').value = RELAY_GATEWAY;
  storage.set(KEYS.defaultGateway, RELAY_GATEWAY);
  storage.remove(KEYS.updateUrl);
  return RELAY_GATEWAY;
}

// Runs `work` with the page busy, unless another busy operation already runs: a second
// request is refused, not queued. Returns false when refused.
export async function whileBusy(text, work) {
  if (state.connecting) return false;
  setBusy(true, text);
  try {
    await work();
  } finally {
    setBusy(false);
  }
  return true;
}

// "YYYY-MM-DD HH:MM" in local time.
export function localDateTime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`
  );
}
