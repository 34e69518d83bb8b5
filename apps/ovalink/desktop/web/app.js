// The main window's page: start-up in a fixed order. The answers arrive in any order; each
// one updates its own part of the page.
import { invoke, listen } from './bridge.js';
import { state, KEYS, storage, relayGateway } from './main_ui.js';
import {
  wireConnectPage,
  refreshLocalIdentity,
  keepIdentityCurrent,
  refreshSessions,
  setConnectedUi,
  setConnectMode,
  applyLastTarget,
  onStatus,
  onClosed,
  onLog,
} from './main_connect.js';
import {
  wireSettingsPages,
  applyCloseBehavior,
  applyLaunchFlags,
  bootHostAutostart,
} from './main_settings.js';

function storedQuality() {
  const stored = storage.get(KEYS.quality);
  const level = stored !== null && /^[0-3]$/.test(stored.trim()) ? Number(stored) : 1;
  return level;
}

function start() {
  state.currentQuality = storedQuality();

  listen('gui://status', onStatus);
  listen('gui://closed', onClosed);
  listen('gui://log', onLog);
  wireConnectPage();
  wireSettingsPages();

  relayGateway();
  applyCloseBehavior(storage.get(KEYS.closeBehavior));

  refreshLocalIdentity();
  keepIdentityCurrent();
  refreshSessions();

  invoke('launch_flags').then(applyLaunchFlags, () => bootHostAutostart());

  invoke('status').then(
    (status) => {
      if (status?.connected) setConnectedUi(status);
    },
    () => {},
  );

  setConnectMode(storage.get(KEYS.connectMode), { follow: false });

  invoke('last_target').then(applyLastTarget, () => {});
}

start();
