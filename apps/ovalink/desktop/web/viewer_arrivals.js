// How long a session has gone without anything from the host. The host reports its figures
// every 2 s, a still screen included, so a longer silence means that nothing gets through:
// past QUIET_MS the figures of the last report no longer describe the link.

export const QUIET_MS = 3000;
const SECOND_MS = 1000;

// Watches the arrivals (pictures and host reports) of one session at a time. `onQuiet(s)`
// runs when nothing has come for QUIET_MS, and again at each whole second after, with the
// whole seconds of silence; `onBack()` runs at the first arrival after that. One timer at a
// time, woken at most once per QUIET_MS while arrivals keep coming; `now` is the page's
// monotonic clock in milliseconds.
export class ArrivalWatch {
  constructor({ onQuiet, onBack, now = () => performance.now() }) {
    this.onQuiet = onQuiet;
    this.onBack = onBack;
    this.now = now;
    this.timer = null;
    this.last = 0;
    this.quiet = false;
  }

  // A session starts: the silence counts from now.
  start() {
    this.stop();
    this.last = this.now();
    this.wakeIn(QUIET_MS);
  }

  // No session: nothing is watched.
  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.quiet = false;
  }

  // A picture or a report came.
  arrived() {
    if (this.timer === null) return;
    this.last = this.now();
    if (!this.quiet) return; // the pending wake-up finds the newer arrival and sleeps on
    this.quiet = false;
    this.wakeIn(QUIET_MS);
    this.onBack();
  }

  wakeIn(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.check(), Math.max(1, ms));
  }

  check() {
    const silent = this.now() - this.last;
    if (silent < QUIET_MS) {
      this.wakeIn(QUIET_MS - silent);
      return;
    }
    this.quiet = true;
    this.wakeIn(SECOND_MS - (silent % SECOND_MS));
    this.onQuiet(Math.floor(silent / SECOND_MS));
  }
}
