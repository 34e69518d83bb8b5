// The pages' only door to the application: a thin wrapper over the `window.ovShell` object
// the shell injects at document start (and the test bridge injects in headless runs).
// Pages import from here rather than touching `window.ovShell`, so there is one place that
// knows its shape.

function shell() {
  const found = globalThis.ovShell;
  if (!found) {
    throw new Error('window.ovShell is missing: this page runs only inside the application');
  }
  return found;
}

// Resolves with the command's JSON answer; rejects with the plain error text (a string).
export function invoke(cmd, args = {}) {
  try {
    return shell().invoke(cmd, args);
  } catch (err) {
    return Promise.reject(String(err.message ?? err));
  }
}

// Resolves with a function that stops the listening; `cb` receives `{event, payload}`.
export function listen(event, cb) {
  try {
    return shell().listen(event, cb);
  } catch (err) {
    return Promise.reject(String(err.message ?? err));
  }
}

// `new Channel()`: set `onmessage` to receive one Uint8Array per message; pass the channel
// itself as an invoke argument and the native side gets its handle.
export function Channel() {
  const Native = shell().Channel;
  return new Native();
}

// The window this page lives in: `label`, `setFullscreen(bool)` and, for a see-through
// window, `setShape([{x, y, w, h, r}])` (its opaque rounded boxes); both return a Promise.
export function currentWindow() {
  return shell().window;
}

// Rejections carry plain text from the shell, but code errors arrive as Error objects:
// one way to show either.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
