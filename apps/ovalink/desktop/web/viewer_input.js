// What the viewer sends for the user's pointer and keys: positions normalised to the remote
// screen, button and wheel translation, and the queue that keeps one `send_input` in flight.

export const INPUT_SCALE = 65535;
export const WHEEL_LIMIT = 2400;

// Keys the page keeps for itself: reload, developer tools, full screen and its way out.
const PAGE_KEYS = new Set(['F5', 'F12', 'F11', 'Escape']);

// The pointer at (clientX, clientY) as a position on the remote screen, or null.
// `rect` is the canvas's shown box; `frame` the picture's size in pixels. With `clamp`, a
// pointer outside the picture is pulled to its edge (a drag that leaves the canvas).
export function remotePosition(clientX, clientY, rect, frame, clamp) {
  if (!frame.w || !frame.h) return null;
  if (rect.width < 1 || rect.height < 1) return null;
  let px = (clientX - rect.left) / rect.width;
  let py = (clientY - rect.top) / rect.height;
  const inside = px >= 0 && px <= 1 && py >= 0 && py <= 1;
  if (!inside) {
    if (!clamp) return null;
    px = Math.min(1, Math.max(0, px));
    py = Math.min(1, Math.max(0, py));
  }
  const scale = (p) => Math.min(INPUT_SCALE, Math.max(0, Math.round(p * INPUT_SCALE)));
  return { x: scale(px), y: scale(py) };
}

// Browser button (0 main, 1 middle, 2 secondary) to the remote button (1 left, 3 middle,
// 2 right).
export function remoteButton(browserButton) {
  switch (browserButton) {
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      return 1;
  }
}

// One notch of a wheel in the remote amount; the host turns whole notches into clicks.
export const WHEEL_NOTCH = 120;
// Lines a notch scrolls where the engine counts in lines.
const LINES_PER_NOTCH = 3;

// A wheel event's turn in the remote amount, up positive (fractions kept). The engines give
// different pixels a notch (WebKitGTK 44, Chromium 120), but their wheelDeltaY is ±120 a notch
// and smaller steps for high-resolution wheels: it counts where it points the other way than
// deltaY, as every engine's own does. Lines and pages count by deltaMode; other pixels one to
// one.
export function wheelAmount(event) {
  // The mode first: an engine may answer in pixels once deltaY was read before it.
  const mode = event.deltaMode;
  const deltaY = Number(event.deltaY) || 0;
  switch (mode) {
    case WheelEvent.DOM_DELTA_LINE:
      return (-deltaY * WHEEL_NOTCH) / LINES_PER_NOTCH;
    case WheelEvent.DOM_DELTA_PAGE:
      return -deltaY * WHEEL_NOTCH;
    default: {
      const notched = Number(event.wheelDeltaY);
      if (Number.isFinite(notched) && notched * deltaY < 0) return notched;
      return -deltaY;
    }
  }
}

// Sums wheel turns into whole remote amounts: what falls short of a whole unit waits for the
// next turn, so small steps of a high-resolution wheel are never lost to rounding.
export class WheelSum {
  constructor() {
    this.rest = 0;
  }

  // The whole amount to send for `event` now (0: nothing yet), limited to ±2400.
  add(event) {
    this.rest += wheelAmount(event);
    const whole = Math.trunc(this.rest);
    this.rest -= whole;
    return Math.min(WHEEL_LIMIT, Math.max(-WHEEL_LIMIT, whole)) || 0;
  }
}

// The key message for a keyboard event, or null for a key the page keeps or one without a
// key code.
export function keyPayload(event, down) {
  if (PAGE_KEYS.has(event.key)) return null;
  const vk = event.keyCode | 0;
  if (vk === 0) return null;
  return { kind: 'key', vk, down };
}

// Payloads wait here for `send(payload)` (a Promise); only one call is in flight. A move
// replaces a move still waiting behind it, so a busy bridge sees the newest position only;
// every other payload keeps its place. Failures never drop what is queued.
export class InputQueue {
  constructor(send, onFailure) {
    this.send = send;
    this.onFailure = onFailure;
    this.queue = [];
    this.pumping = false;
  }

  push(payload) {
    const last = this.queue[this.queue.length - 1];
    if (payload.kind === 'move' && last && last.kind === 'move') {
      this.queue[this.queue.length - 1] = payload;
    } else {
      this.queue.push(payload);
    }
    this.pump();
  }

  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    try {
      while (this.queue.length > 0) {
        const payload = this.queue.shift();
        try {
          await this.send(payload);
        } catch (err) {
          if (payload.kind !== 'move') this.onFailure(payload, err);
        }
      }
    } finally {
      this.pumping = false;
    }
  }
}

// The canvas's pointer, wheel and key events as input payloads for `send`, while `active()`
// says a session is shown. `frameSize()` is the drawn picture's size ({w: 0} for none).
export function attachCanvasInput(canvas, { active, frameSize, send }) {
  const position = (event, clamp) =>
    remotePosition(
      event.clientX,
      event.clientY,
      canvas.getBoundingClientRect(),
      frameSize(),
      clamp,
    );

  canvas.addEventListener('pointermove', (e) => {
    if (!active()) return;
    const pos = position(e, e.buttons !== 0);
    if (pos) send({ kind: 'move', ...pos });
  });
  canvas.addEventListener('pointerdown', (e) => {
    if (!active()) return;
    e.preventDefault();
    canvas.focus();
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the press still counts.
    }
    const pos = position(e, true);
    if (pos) send({ kind: 'button', button: remoteButton(e.button), down: true, ...pos });
  });
  canvas.addEventListener('pointerup', (e) => {
    if (!active()) return;
    e.preventDefault();
    if (canvas.hasPointerCapture(e.pointerId)) canvas.releasePointerCapture(e.pointerId);
    send({ kind: 'button', button: remoteButton(e.button), down: false, ...position(e, true) });
  });
  canvas.addEventListener('pointercancel', (e) => {
    if (active()) send({ kind: 'button', button: remoteButton(e.button), down: false });
  });
  const wheel = new WheelSum();
  canvas.addEventListener(
    'wheel',
    (e) => {
      if (!active()) return;
      e.preventDefault();
      const pos = position(e, false);
      if (pos) send({ kind: 'move', ...pos });
      const delta = wheel.add(e);
      if (delta !== 0) send({ kind: 'wheel', delta });
    },
    { passive: false },
  );
  for (const [type, down] of [
    ['keydown', true],
    ['keyup', false],
  ]) {
    canvas.addEventListener(type, (e) => {
      if (!active()) return;
      const payload = keyPayload(e, down);
      if (!payload) return;
      e.preventDefault();
      send(payload);
    });
  }
  for (const type of ['dblclick', 'contextmenu']) {
    canvas.addEventListener(type, (e) => e.preventDefault());
  }
}
