// The viewer page's test fixture: the page opened with the test bridge in place, fixed
// command answers, a gate that holds send_input calls, a count of canvas draws, and tools
// to push pictures and dispatch input at exact positions.
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, eventually } from './harness.js';
import { answerCommands } from './answer_commands.js';

const VIEWPORT = { width: 1280, height: 800 };
export const SESSION = {
  connected: true,
  device: 42,
  name: '办公室',
  path: 'P1 直连',
  session_id: 7,
  quality: 1,
  quality_label: '均衡',
};
const CONNECT_INFO = {
  device: 42,
  name: '办公室',
  path: 'P1 直连',
  session_id: 8,
  credential: 'session',
  quality: 1,
  quality_label: '均衡',
};
export const HOSTILE = '<img src=x onerror="window.__pwned=1">报告.pdf';

// One server and one browser for a spec file's tests; call once at the file's top.
let shared = null;
export function useViewerBrowser() {
  shared = sharedBrowser();
}

// Opens viewer.html with the test bridge answering `config.answers` (and refusing with
// `config.errors`), waits for its start-up, runs `fn(tools)` and checks that the page
// raised no error and ran no injected script. With `config.clock` the page's timers stand
// still after start-up: only `page.clock.runFor` moves them, however slow the machine.
export async function withViewer(fn, config = {}) {
  const answers = {
    register_frame_channel: null,
    last_target: null,
    status: { connected: false },
    hide_viewer: null,
    disconnect: null,
    connect: CONNECT_INFO,
    set_stream_quality: { quality: 2, quality_label: '高清' },
    local_doc_dir: '/home/u/Documents/ovalink',
    list_remote_docs: { dir: 'C:\\Users\\Public\\Documents\\ovalink', entries: [] },
    open_local_doc_dir: null,
    ...config.answers,
  };
  for (const cmd of Object.keys(config.errors ?? {})) delete answers[cmd];
  const opened = await openPage(shared.browser, shared.server, 'viewer.html', {
    label: 'viewer',
    viewport: VIEWPORT,
    storage: config.storage,
    clock: config.clock,
    setup: answerCommands,
    setupArg: { answers, errors: config.errors, holdInput: config.holdInput, viewer: true },
  });
  try {
    await eventually(async () => (await opened.calls('status')).length === 1, {
      what: 'the start-up status call',
    });
    if (config.clock) await opened.page.clock.pauseAt(Date.now() + 10_000);
    const tools = makeTools(opened);
    await fn(tools);
    assert.deepEqual(opened.problems, []);
    assert.equal(await opened.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await opened.close();
  }
}

function makeTools(opened) {
  const { page } = opened;
  const text = (selector) => page.locator(selector).textContent();
  return {
    ...opened,
    text,
    hidden: (selector) =>
      page.locator(selector).evaluate((node) => node.classList.contains('hidden')),
    inputs: async () => (await opened.calls('send_input')).map((c) => c.args),
    connect: () => opened.emit('gui://status', SESSION),
    // Pushes a w × h colour-bar JPEG through the frame channel and waits until it is drawn.
    async pushPicture(w = 320, h = 240, colours) {
      const before = await page.evaluate(() => window.__draws);
      await page.evaluate(
        async ([pw, ph, pc]) => {
          const pics = await import('/__test/pictures.js');
          const jpeg = await pics.barsJpeg(pw, ph, pc ?? pics.BAR_COLOURS);
          ovShell.__channels[0].__push(pics.frameMessage(pw, ph, jpeg));
        },
        [w, h, colours],
      );
      await eventually(() => page.evaluate((n) => window.__draws > n, before), {
        what: 'the picture drawn',
      });
    },
    canvasRect: () =>
      page.locator('#screen').evaluate((c) => {
        const r = c.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      }),
    // Dispatches a synthetic event at exact client coordinates (fractions included); the
    // properties named in `init.absent` read as undefined, as in an engine without them.
    dispatch: (type, init) =>
      page.locator('#screen').evaluate(
        (canvas, [t, { absent = [], ...i }]) => {
          const Ctor = t.startsWith('pointer')
            ? PointerEvent
            : t === 'wheel'
              ? WheelEvent
              : t.startsWith('key')
                ? KeyboardEvent
                : MouseEvent;
          const event = new Ctor(t, { bubbles: true, cancelable: true, pointerId: 1, ...i });
          for (const name of absent) Object.defineProperty(event, name, { value: undefined });
          canvas.dispatchEvent(event);
          return event.defaultPrevented;
        },
        [type, init],
      ),
    releaseInputs: () =>
      page.evaluate(() => {
        const gate = window.__inputGate;
        gate.held = false;
        for (const release of gate.waiting.splice(0)) release();
      }),
    releaseOneInput: () => page.evaluate(() => window.__inputGate.waiting.shift()()),
  };
}
