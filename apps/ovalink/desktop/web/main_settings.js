// The main page's settings pages: the local host, the connection mode, the close behaviour
// and updates; the settings foot, the update banner and the page tabs.
import { invoke, errorText } from './bridge.js';
import { state, KEYS, storage, $, show, showMessage, relayGateway, whileBusy } from './main_ui.js';
import { refreshLocalIdentity, setConnectMode } from './main_connect.js';

const CHIP_TOOLTIP = '打开被控页';

// ---- pages ----------------------------------------------------------------------------

let currentPage = 'connect';

export function showPage(name = 'connect') {
  currentPage = name;
  for (const tab of $('page-nav').querySelectorAll('button[data-page]')) {
    const active = tab.dataset.page === name;
    tab.classList.toggle('active', active);
    if (active) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  for (const section of document.querySelectorAll('section[data-page]')) {
    section.hidden = section.dataset.page !== name;
  }
  show($('settings-foot'), name !== 'connect');
  if (name === 'connect') return;
  loadSettingsUi();
  if (name === 'host') refreshHostStatus();
  if (name === 'update') checkForUpdate(true);
}

// ---- local host -----------------------------------------------------------------------

function showControlChoice(allow) {
  $('host-mode-control').classList.toggle('active', allow);
  $('host-mode-view').classList.toggle('active', !allow);
}

function rememberControlChoice(allow) {
  state.hostAllowControl = allow;
  showControlChoice(allow);
  storage.set(KEYS.hostAllowControl, allow ? '1' : '0');
}

export function renderHostStatus(status) {
  if (!status || typeof status !== 'object') return;
  if (typeof status.allow_control === 'boolean') rememberControlChoice(status.allow_control);
  const service = status.mode === 'service';
  const running = status.running === true;
  const viewOnly = status.allow_control === false;
  const badge = $('host-status');
  badge.classList.remove('svc', 'on', 'off');
  if (service) {
    badge.textContent = '开机服务';
    badge.classList.add('svc');
  } else if (running) {
    badge.textContent = viewOnly ? '已开·只看' : '已开·可控';
    badge.classList.add('on');
  } else {
    badge.textContent = '未开启';
    badge.classList.add('off');
  }
  const chip = $('host-status-chip');
  chip.classList.toggle('on', running);
  if (service) {
    chip.textContent = '被控·服务';
    chip.title = status.detail || CHIP_TOOLTIP;
  } else if (running) {
    chip.textContent = viewOnly ? '只转画面' : '可被操作';
    chip.title = status.detail || CHIP_TOOLTIP;
  } else {
    chip.textContent = '被控未开';
    chip.title = CHIP_TOOLTIP;
  }
  $('btn-host-start').disabled = running;
  $('btn-host-stop').disabled = !(status.mode === 'embedded' && running);
}

export async function refreshHostStatus() {
  try {
    const status = await invoke('local_host_status');
    renderHostStatus(status);
    return status;
  } catch (err) {
    showMessage(errorText(err));
    return null;
  }
}

const hostGateway = () => (state.connectMode === 'relay' ? relayGateway() : null);

export async function applyHostMode(quiet) {
  const relay = state.connectMode === 'relay';
  const start = async () => {
    try {
      const status = await invoke('start_local_host', {
        gateway: hostGateway(),
        allowControl: state.hostAllowControl,
      });
      renderHostStatus(status);
      if (!quiet) {
        showMessage('被控已开启', false);
        refreshLocalIdentity();
      }
    } catch (err) {
      showMessage(errorText(err));
    }
  };
  if (quiet) return start();
  return whileBusy(relay ? '检查网关并开启被控…' : '开启本机被控（直连，不检查网关）…', start);
}

// After a change of mode a running embedded host is started again to match it; only the
// newest of several quick changes acts.
export async function syncHostToMode() {
  const generation = ++state.hostSyncGen;
  let status;
  try {
    status = await invoke('local_host_status');
  } catch {
    return;
  }
  if (generation !== state.hostSyncGen) return;
  if (!(status?.mode === 'embedded' && status.running)) return;
  await applyHostMode(true);
}

export function stopLocalHost() {
  return whileBusy('停止被控…', async () => {
    try {
      renderHostStatus(await invoke('stop_local_host'));
      showMessage('已停止本程序内的被控', false);
    } catch (err) {
      showMessage(errorText(err));
    }
  });
}

export async function applyHostControlMode(allow) {
  rememberControlChoice(allow);
  try {
    renderHostStatus(await invoke('set_host_control_mode', { allowControl: allow }));
    showMessage(allow ? '已切换为：可被操作' : '已切换为：只转画面', false);
  } catch (err) {
    showMessage(errorText(err));
  }
}

async function runServiceCommand(question, busyText, cmd, args) {
  if (state.connecting) return;
  if (!confirm(question)) return;
  await whileBusy(busyText, async () => {
    try {
      showMessage(String(await invoke(cmd, args)), false);
      await refreshHostStatus();
    } catch (err) {
      showMessage(errorText(err));
    }
  });
}

export function installAutostart() {
  const relay = state.connectMode === 'relay';
  return runServiceCommand(
    relay
      ? '将安装开机自启服务，并注册到网关（需管理员授权）。确定继续？'
      : '将安装开机自启服务（直连，不检查网关，需管理员授权）。确定继续？',
    relay ? '检查模式并安装中继自启…' : '安装直连开机自启…',
    'install_host_autostart',
    { gateway: hostGateway() },
  );
}

export function uninstallAutostart() {
  return runServiceCommand(
    '取消开机自启并卸载服务？需管理员确认。',
    '卸载服务…',
    'uninstall_host_autostart',
    {},
  );
}

// Once at start-up (not in a viewer-only launch): tell the application the stored control
// choice before any host starts, then start the embedded host unless switched off.
export async function bootHostAutostart() {
  rememberControlChoice(storage.get(KEYS.hostAllowControl) !== '0');
  let status;
  try {
    status = await invoke('set_host_control_mode', { allowControl: state.hostAllowControl });
    renderHostStatus(status);
  } catch (err) {
    showMessage(errorText(err));
    status = await refreshHostStatus();
  }
  if (status && !status.running && storage.get(KEYS.autoHost) !== '0') await applyHostMode(false);
}

// ---- close behaviour and settings -----------------------------------------------------

export function applyCloseBehavior(value) {
  const behavior = value === 'quit' ? 'quit' : 'tray';
  storage.set(KEYS.closeBehavior, behavior);
  invoke('set_close_behavior', { behavior }).catch(() => {});
}

export function loadSettingsUi() {
  $('opt-auto-host').checked = storage.get(KEYS.autoHost) !== '0';
  $('opt-default-gateway').value = relayGateway();
  const quit = storage.get(KEYS.closeBehavior) === 'quit';
  $('opt-close-quit').checked = quit;
  $('opt-close-tray').checked = !quit;
  $('opt-update-url').value = '';
  $('opt-auto-update').checked = storage.get(KEYS.autoUpdate) !== '0';
  refreshDistribution();
}

export function saveSettings() {
  storage.set(KEYS.autoHost, $('opt-auto-host').checked ? '1' : '0');
  relayGateway();
  applyCloseBehavior($('opt-close-quit').checked ? 'quit' : 'tray');
  storage.remove(KEYS.updateUrl);
  storage.set(KEYS.autoUpdate, $('opt-auto-update').checked ? '1' : '0');
  showMessage('设置已保存', false);
}

// ---- distribution and updates ---------------------------------------------------------

export async function refreshDistribution() {
  try {
    const info = await invoke('distribution_info');
    const kind = info.kind === 'installed' ? '已安装' : '便携包';
    $('dist-mode').textContent = `当前 ${kind} · 版本 ${info.version}`;
    $('about-version').textContent = `Vantorra ${info.version} · Kolvex科技 · ${kind}`;
  } catch {
    /* the lines keep what they show */
  }
}

export async function checkForUpdate(silent) {
  if (state.viewerOnly) return;
  if (!silent) $('update-status').textContent = '正在检查更新…';
  try {
    // The application alone knows where updates come from; the page never names an address.
    const offer = await invoke('check_update', { url: null });
    showUpdateOffer(offer, silent);
  } catch (err) {
    show($('btn-apply-update'), false);
    if (!silent) {
      $('update-status').textContent = errorText(err);
      showMessage(errorText(err));
    }
  }
}

export function showUpdateOffer(offer, silent) {
  state.updateOffer = offer;
  const newer = offer?.newer === true;
  show($('btn-apply-update'), newer);
  show($('btn-install-local'), offer?.kind !== 'installed' && !!offer?.msi);
  $('update-status').textContent = newer
    ? `发现 ${offer.latest}。${offer.notes ?? ''}`
    : `已是最新版本 ${offer?.current ?? ''}`;
  $('update-banner-text').textContent = `发现新版本 ${offer?.latest ?? ''}`;
  show($('update-banner'), newer);
  if (!silent && newer) showMessage(`发现新版本 ${offer.latest}`, false);
}

export async function runUpdate(mode) {
  const install = mode === 'install';
  const question = install
    ? '将下载安装包并安装到本机，当前程序会退出。确定继续？'
    : '将下载并安装新版本，当前程序会退出。确定继续？';
  if (!confirm(question)) return;
  $('update-status').textContent = install ? '正在安装…' : '正在更新…';
  try {
    const answer = String(await invoke('apply_update', { url: null, mode }));
    showMessage(answer, false);
    $('update-status').textContent = answer;
  } catch (err) {
    $('update-status').textContent = errorText(err);
    showMessage(errorText(err));
  }
}

// ---- launch flags ---------------------------------------------------------------------

export function applyLaunchFlags(flags) {
  if (flags?.viewerOnly) {
    state.viewerOnly = true;
    document.body.classList.add('viewer-only');
    document.title = flags.name || '被控窗口';
    // For this run only: the stored choice stays for the next normal launch.
    invoke('set_close_behavior', { behavior: 'quit' }).catch(() => {});
    return;
  }
  bootHostAutostart();
  if (storage.get(KEYS.autoUpdate) !== '0') checkForUpdate(true);
}

// ---- wiring ---------------------------------------------------------------------------

export function wireSettingsPages() {
  for (const tab of $('page-nav').querySelectorAll('button[data-page]')) {
    tab.addEventListener('click', () => showPage(tab.dataset.page));
  }
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && currentPage !== 'connect') showPage('connect');
  });
  $('host-status-chip').addEventListener('click', () => showPage('host'));
  $('btn-host-start').addEventListener('click', () => applyHostMode(false));
  $('btn-host-stop').addEventListener('click', stopLocalHost);
  $('host-mode-view').addEventListener('click', () => applyHostControlMode(false));
  $('host-mode-control').addEventListener('click', () => applyHostControlMode(true));
  $('btn-host-autostart').addEventListener('click', installAutostart);
  $('btn-host-unautostart').addEventListener('click', uninstallAutostart);
  $('mode-direct').addEventListener('click', () => setConnectMode('direct'));
  $('mode-relay').addEventListener('click', () => setConnectMode('relay'));
  $('btn-settings-save').addEventListener('click', saveSettings);
  $('btn-check-update').addEventListener('click', () => checkForUpdate(false));
  $('btn-apply-update').addEventListener('click', () => runUpdate('update'));
  $('btn-install-local').addEventListener('click', () => runUpdate('install'));
  $('btn-update-now').addEventListener('click', () => runUpdate('update'));
  $('btn-update-later').addEventListener('click', () => show($('update-banner'), false));
}
