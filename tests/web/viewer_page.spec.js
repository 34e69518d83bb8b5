// The viewer page against the test bridge: start-up, pictures drawn from the frame channel
// and the frame event, pointer/wheel/key input and its queue, quality changes and their
// quiet reconnects, reconnect and hang up, the closed-session messages and the reason kept, a
// silent link counted in the status bar, and full screen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, screenshot } from './harness.js';
import { useViewerBrowser, withViewer, SESSION, HOSTILE } from './viewer_fixture.js';

useViewerBrowser();

// Each test has its own browser context: they run side by side.
describe('viewer page', { concurrency: 4 }, () => {
  test('start-up registers the frame channel, then reads the last target and the status; every text is in place', () =>
    withViewer(async ({ page, calls, text, hidden }) => {
      assert.deepEqual(
        (await calls()).map((c) => c.cmd),
        ['register_frame_channel', 'last_target', 'status'],
      );
      assert.deepEqual((await calls('register_frame_channel'))[0].args, {
        channel: { __ovChannel: 1 },
      });
      const texts = {
        '#rw-device': '未连接',
        '#sel-quality': '均衡',
        '#btn-sas': 'Ctrl+Alt+Del',
        '#btn-docs': '文档',
        '#btn-fullscreen': '全屏',
        '#btn-disconnect': '断开',
        '#st-device': '—',
        '#btn-reconnect': '重新连接',
        '#fs-hint': '按 Esc 或 F11 退出全屏',
        '#screen-placeholder .ph-title': '未连接',
        '#screen-placeholder .ph-sub': '从控制台连接后，画面会显示在这里',
        '#btn-docs-close': '关闭',
        '#remote-doc-dir': '对方收件箱：连接后刷新',
        '#btn-send-doc': '发送文件',
        '#btn-refresh-docs': '刷新列表',
        '#btn-open-local-docs': '打开本机目录',
        '#remote-docs': '尚未刷新',
      };
      for (const [selector, expected] of Object.entries(texts)) {
        assert.equal((await text(selector)).trim(), expected, selector);
      }
      assert.deepEqual(
        await page.$$eval('#quality-menu [data-q]', (items) =>
          items.map((b) => [b.dataset.q, b.textContent]),
        ),
        [
          ['0', '流畅'],
          ['1', '均衡'],
          ['2', '高清'],
          ['3', '原画'],
        ],
      );
      const titles = {
        '#quality-wrap': '只改编码清晰度/码率，不修改被控桌面分辨率',
        '#btn-sas': '在对方锁屏上唤起密码框',
        '#btn-docs': '与对方收发文档',
        '#btn-fullscreen': '全屏显示远程画面（F11）',
      };
      for (const [selector, title] of Object.entries(titles)) {
        assert.equal(await page.locator(selector).getAttribute('title'), title, selector);
      }
      for (const id of ['sel-quality', 'btn-sas', 'btn-docs', 'btn-fullscreen', 'btn-disconnect']) {
        assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
      }
      for (const selector of [
        '#screen',
        '#quality-menu',
        '#fs-hint',
        '#btn-reconnect',
        '#message',
      ]) {
        assert.equal(await hidden(selector), true, selector);
      }
      assert.equal(await page.locator('#docs-mask').getAttribute('aria-hidden'), 'true');
      assert.equal(await page.locator('#screen').getAttribute('aria-label'), '远程画面');
      assert.equal(await page.title(), 'Vantorra');
      assert.equal(await page.locator('body').getAttribute('class'), 'viewer-window');
      // No inline script or handler anywhere; the policy allows only our own origin.
      assert.deepEqual(
        await page.evaluate(() => ({
          csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
          inline: [...document.scripts].filter((s) => !s.src).length,
          handlers: [...document.querySelectorAll('*')].some((n) =>
            [...n.attributes].some((a) => a.name.startsWith('on')),
          ),
        })),
        {
          csp: "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'",
          inline: 0,
          handlers: false,
        },
      );
    }));

  test('a session reported at load shows the connected state and waits for the first picture', () =>
    withViewer(
      async ({ page, text, hidden }) => {
        await eventually(async () => (await text('#rw-device')) === '办公室（42）');
        assert.equal(await text('#st-device'), '办公室（42）');
        assert.equal(await text('#st-path'), 'P1 直连');
        assert.equal(await text('#st-quality'), '画质 均衡');
        assert.equal(await text('#screen-placeholder .ph-title'), '正在加载画面…');
        assert.equal(await text('#screen-placeholder .ph-sub'), '已连接 办公室，等待首帧');
        assert.equal(await hidden('#screen-placeholder .spinner'), false);
        assert.equal(await hidden('#screen'), true);
        assert.equal(await page.locator('#btn-disconnect').isDisabled(), false);
        assert.equal(await page.title(), '办公室');
      },
      { answers: { status: SESSION } },
    ));

  test('a pushed JPEG is drawn on the canvas, fitted and centred, and the canvas takes the focus', () =>
    withViewer(async ({ page, connect, pushPicture, canvasRect, hidden }) => {
      await connect();
      await pushPicture(320, 240);
      assert.equal(await hidden('#screen'), false);
      assert.equal(await hidden('#screen-placeholder'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
      // The bars, each sampled at its middle, within JPEG's error.
      const samples = await page.locator('#screen').evaluate((canvas) => {
        const g = canvas.getContext('2d');
        return [...Array(8).keys()].map((i) => [
          ...g.getImageData(Math.floor((i + 0.5) * 40), 120, 1, 1).data.slice(0, 3),
        ]);
      });
      const { BAR_COLOURS } = await import('./pages/pictures.js');
      samples.forEach((rgb, i) =>
        rgb.forEach((v, c) => assert.ok(Math.abs(v - BAR_COLOURS[i][c]) <= 12, `bar ${i}: ${rgb}`)),
      );
      const wrap = await page.locator('#screen-wrap').evaluate((w) => {
        const r = w.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      });
      const rect = await canvasRect();
      const scale = Math.min(wrap.width / 320, wrap.height / 240);
      assert.equal(rect.width, Math.floor(320 * scale));
      assert.equal(rect.height, Math.floor(240 * scale));
      assert.ok(Math.abs(rect.left + rect.width / 2 - (wrap.left + wrap.width / 2)) <= 1);
      assert.ok(Math.abs(rect.top + rect.height / 2 - (wrap.top + wrap.height / 2)) <= 1);
      await screenshot(page, 'viewer-connected');
    }));

  test('the frame event carries Base64 pictures; short channel messages and bad Base64 are ignored', () =>
    withViewer(async ({ page, connect, hidden }) => {
      await connect();
      const drawn = await page.evaluate(async () => {
        const pics = await import('/__test/pictures.js');
        const jpeg = await pics.barsJpeg(64, 48);
        const channel = ovShell.__channels[0];
        channel.__push([1, 2, 3, 4, 5, 6, 7]); // 7 bytes: no sizes
        channel.__push([]);
        ovShell.__emit('gui://frame', { w: 64, h: 48 }); // no JPEG
        ovShell.__emit('gui://frame', { w: 64, h: 48, jpeg: '***' });
        ovShell.__emit('gui://frame', { w: 0, h: 0, jpeg: pics.base64(jpeg) });
        while (window.__draws === 0) await new Promise((resolve) => setTimeout(resolve, 10));
        const canvas = document.getElementById('screen');
        return { draws: window.__draws, w: canvas.width, h: canvas.height };
      });
      // Only the good picture drew; width and height 0 take the JPEG's own size.
      assert.deepEqual(drawn, { draws: 1, w: 64, h: 48 });
      assert.equal(await hidden('#screen'), false);
    }));

  test('a channel message given as a plain array of byte values is drawn like bytes', () =>
    withViewer(async ({ page, connect }) => {
      await connect();
      const size = await page.evaluate(async () => {
        const pics = await import('/__test/pictures.js');
        const message = pics.frameMessage(40, 30, await pics.barsJpeg(40, 30));
        ovShell.__channels[0].onmessage([...message]);
        while (window.__draws === 0) await new Promise((resolve) => setTimeout(resolve, 10));
        const canvas = document.getElementById('screen');
        return [canvas.width, canvas.height];
      });
      assert.deepEqual(size, [40, 30]);
    }));

  test('pictures arriving while one decodes: only the newest waiting one is drawn after it', () =>
    withViewer(async ({ page, connect }) => {
      await connect();
      const outcome = await page.evaluate(async () => {
        const pics = await import('/__test/pictures.js');
        const red = await pics.barsJpeg(32, 32, [[255, 0, 0]]);
        const green = await pics.barsJpeg(32, 32, [[0, 255, 0]]);
        const blue = await pics.barsJpeg(32, 32, [[0, 0, 255]]);
        const channel = ovShell.__channels[0];
        channel.__push(pics.frameMessage(32, 32, red));
        channel.__push(pics.frameMessage(32, 32, green));
        channel.__push(pics.frameMessage(32, 32, blue));
        // Blue is pushed last: once it shows, every picture before it was drawn or dropped.
        const g = document.getElementById('screen').getContext('2d');
        const blueShown = () => {
          const [r, gr, b] = g.getImageData(16, 16, 1, 1).data;
          return b > 200 && r < 40 && gr < 40;
        };
        while (!blueShown()) await new Promise((resolve) => setTimeout(resolve, 10));
        return window.__draws;
      });
      assert.equal(outcome, 2); // red, then blue: green waited and was replaced
    }));

  test('pointer positions: round(p × 65535), clamped only while a button is held', () =>
    withViewer(async ({ connect, pushPicture, canvasRect, dispatch, inputs }) => {
      await connect();
      await pushPicture(320, 240);
      const r = await canvasRect();
      const at = (px, py) => ({ clientX: r.left + px * r.width, clientY: r.top + py * r.height });
      await dispatch('pointermove', { ...at(0.5, 0.5), buttons: 0 });
      await dispatch('pointermove', { ...at(0, 1), buttons: 0 });
      await dispatch('pointermove', { ...at(1.2, 0.5), buttons: 0 }); // outside, no button: nothing
      assert.equal(
        await dispatch('pointerdown', { ...at(0.25, 0.75), button: 0, buttons: 1 }),
        true,
      );
      await dispatch('pointermove', { ...at(-0.3, 1.4), buttons: 1 }); // dragging out: the edge
      assert.equal(await dispatch('pointerup', { ...at(1.5, -2), button: 0, buttons: 0 }), true);
      await eventually(async () => (await inputs()).length === 5, { what: 'five inputs' });
      assert.deepEqual(await inputs(), [
        { kind: 'move', x: 32768, y: 32768 },
        { kind: 'move', x: 0, y: 65535 },
        { kind: 'button', button: 1, down: true, x: 16384, y: 49151 },
        { kind: 'move', x: 0, y: 65535 },
        { kind: 'button', button: 1, down: false, x: 65535, y: 0 },
      ]);
    }));

  test('a real click at the centre of the picture presses and releases there; browser buttons 0/1/2 become 1/3/2', () =>
    withViewer(async ({ page, connect, pushPicture, canvasRect, inputs }) => {
      await connect();
      await pushPicture(320, 240);
      const r = await canvasRect();
      const cx = r.left + r.width / 2;
      const cy = r.top + r.height / 2;
      const expected = (v, start, size) => Math.round(((v - start) / size) * 65535);
      await page.mouse.move(cx, cy);
      for (const button of ['left', 'middle', 'right']) {
        await page.mouse.down({ button });
        await page.mouse.up({ button });
      }
      await eventually(async () => (await inputs()).length === 7, { what: 'seven inputs' });
      const got = await inputs();
      const x = expected(cx, r.left, r.width);
      const y = expected(cy, r.top, r.height);
      assert.ok(Math.abs(x - 32768) <= 120 && Math.abs(y - 32768) <= 120, `${x},${y}`);
      assert.deepEqual(got[0], { kind: 'move', x, y });
      assert.deepEqual(
        got.slice(1).map((p) => [p.button, p.down, p.x, p.y]),
        [
          [1, true, x, y],
          [1, false, x, y],
          [3, true, x, y],
          [3, false, x, y],
          [2, true, x, y],
          [2, false, x, y],
        ],
      );
      assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
    }));

  test('moves queued behind a call in flight collapse to the newest; a press keeps its place; one call at a time', () =>
    withViewer(
      async ({
        page,
        connect,
        pushPicture,
        canvasRect,
        dispatch,
        inputs,
        releaseOneInput,
        releaseInputs,
      }) => {
        await connect();
        await pushPicture(320, 240);
        const r = await canvasRect();
        const at = (px) => ({ clientX: r.left + px * r.width, clientY: r.top + r.height / 2 });
        await dispatch('pointermove', { ...at(0.1), buttons: 0 }); // sent at once, held
        await dispatch('pointermove', { ...at(0.2), buttons: 0 });
        await dispatch('pointermove', { ...at(0.3), buttons: 0 });
        await dispatch('pointerdown', { ...at(0.4), button: 2, buttons: 2 });
        await dispatch('pointermove', { ...at(0.5), buttons: 2 });
        await dispatch('pointermove', { ...at(0.6), buttons: 2 });
        assert.equal((await inputs()).length, 1);
        await releaseOneInput();
        await eventually(async () => (await inputs()).length === 2);
        await releaseInputs();
        await eventually(async () => (await inputs()).length === 4);
        const xs = (await inputs()).map((p) => [p.kind, p.x]);
        const x = (px) => Math.round(px * 65535);
        assert.deepEqual(xs, [
          ['move', x(0.1)],
          ['move', x(0.3)],
          ['button', x(0.4)],
          ['move', x(0.6)],
        ]);
        assert.equal(await page.evaluate(() => window.__inputGate.maxInFlight), 1);
      },
      { holdInput: true },
    ));

  test('a failed send_input is not retried and does not stop the queue', () =>
    withViewer(async ({ page, connect, pushPicture, dispatch, inputs }) => {
      await connect();
      await pushPicture(320, 240);
      await page.evaluate(() => {
        let first = true;
        ovShell.__handlers.send_input = (args) => {
          if (first) {
            first = false;
            throw '未连接';
          }
          return null;
        };
      });
      await dispatch('keydown', { key: 'a', keyCode: 65 });
      await dispatch('keyup', { key: 'a', keyCode: 65 });
      await eventually(async () => (await inputs()).length === 2);
      assert.deepEqual(await inputs(), [
        { kind: 'key', vk: 65, down: true },
        { kind: 'key', vk: 65, down: false },
      ]);
    }));

  test('wheel: a move to the pointer first, then one notch as 120 whatever the engine; the default is prevented', () =>
    withViewer(async ({ connect, pushPicture, canvasRect, dispatch, inputs }) => {
      await connect();
      await pushPicture(320, 240);
      const r = await canvasRect();
      // Wheel events carry whole pixels.
      const centre = {
        clientX: Math.round(r.left + r.width / 2),
        clientY: Math.round(r.top + r.height / 2),
      };
      const outside = { clientX: Math.floor(r.left) - 5, clientY: Math.floor(r.top) - 5 };
      const move = {
        kind: 'move',
        x: Math.round(((centre.clientX - r.left) / r.width) * 65535),
        y: Math.round(((centre.clientY - r.top) / r.height) * 65535),
      };
      const wheel = (delta) => ({ kind: 'wheel', delta });
      const LINE = 1;
      const PAGE = 2;
      const notches = (n, event) => Array(n).fill(event);
      // Pixels only, as from an engine without wheelDeltaY.
      const bare = (event) => ({ ...event, absent: ['wheelDeltaY'] });
      // [what, events (each at the centre unless it says where), the wheel amounts sent]
      const cases = [
        ['five WebKitGTK notches up', notches(5, { deltaY: -44, wheelDeltaY: 120 }), Array(5).fill(120)],
        ['a Chromium notch down', [{ deltaY: 120, wheelDeltaY: -120 }], [-120]],
        ['a quarter-notch wheel', notches(4, { deltaY: 11, wheelDeltaY: -30 }), Array(4).fill(-30)],
        ['three lines are a notch', [{ deltaMode: LINE, deltaY: 3 }, { deltaMode: LINE, deltaY: -1 }], [-120, 40]],
        ['a page is a notch', [{ deltaMode: PAGE, deltaY: 1 }], [-120]],
        ['pixels alone count one to one', [bare({ deltaY: 100 })], [-100]],
        ['parts of a unit are summed', notches(4, bare({ deltaY: -0.3 })), [1]],
        ['limited to ±2400', [{ deltaY: -5000, wheelDeltaY: 5000 }], [2400]],
        ['outside the picture: no move', [bare({ ...outside, deltaY: 5000 })], [-2400]],
      ];
      let seen = 0;
      for (const [what, events, amounts] of cases) {
        for (const event of events) {
          assert.equal(await dispatch('wheel', { ...centre, ...event }), true, what);
        }
        // Each event's move goes before its amount: once the last amount is in, all is.
        const sent = async () => (await inputs()).slice(seen);
        const wheels = async () => (await sent()).filter((p) => p.kind === 'wheel');
        await eventually(async () => (await wheels()).length === amounts.length, { what });
        assert.deepEqual(await wheels(), amounts.map(wheel), what);
        const all = await sent();
        const moves = all.filter((p) => p.kind === 'move');
        if ('clientX' in events[0]) {
          assert.deepEqual(moves, [], what);
        } else {
          assert.deepEqual(all[0], move, what);
          for (const m of moves) assert.deepEqual(m, move, what);
        }
        seen += all.length;
      }
    }));

  test('keys: the key code goes as vk; F5, F12, F11 and Escape stay with the page', () =>
    withViewer(async ({ page, connect, pushPicture, dispatch, inputs }) => {
      await connect();
      await pushPicture(320, 240);
      for (const key of ['F5', 'F12', 'Escape']) {
        assert.equal(await dispatch('keydown', { key, keyCode: 116 }), false, key);
      }
      assert.equal(await dispatch('keydown', { key: 'Unidentified', keyCode: 0 }), false);
      await page.locator('#screen').focus();
      await page.keyboard.down('Shift');
      await page.keyboard.press('A');
      await page.keyboard.up('Shift');
      await eventually(async () => (await inputs()).length === 4);
      assert.deepEqual(await inputs(), [
        { kind: 'key', vk: 16, down: true },
        { kind: 'key', vk: 65, down: true },
        { kind: 'key', vk: 65, down: false },
        { kind: 'key', vk: 16, down: false },
      ]);
      // F11 is the page's own full-screen key, never the host's.
      await page.keyboard.press('F11');
      await eventually(async () =>
        (await page.locator('body').getAttribute('class')).includes('remote-fs'),
      );
      assert.equal((await inputs()).length, 4);
    }));

  test('nothing is sent while disconnected; the SAS button sends sas; double click and context menu are swallowed', () =>
    withViewer(async ({ page, connect, pushPicture, dispatch, inputs, calls }) => {
      await dispatch('keydown', { key: 'a', keyCode: 65 });
      await dispatch('pointerdown', { clientX: 100, clientY: 100, button: 0, buttons: 1 });
      assert.deepEqual(await calls('send_input'), []);
      await connect();
      await pushPicture(320, 240);
      await page.locator('#btn-sas').click();
      await eventually(async () => (await inputs()).length === 1);
      assert.deepEqual(await inputs(), [{ kind: 'sas' }]);
      assert.equal(await dispatch('dblclick', { clientX: 100, clientY: 100 }), true);
      assert.equal(await dispatch('contextmenu', { clientX: 100, clientY: 100 }), true);
    }));

  test('choosing a quality stores it, asks the session for it and shows the notice', () =>
    withViewer(async ({ page, connect, calls, text, hidden }) => {
      await connect();
      await page.locator('#sel-quality').click();
      assert.equal(await hidden('#quality-menu'), false);
      assert.match(await page.locator('#remote-titlebar').getAttribute('class'), /menu-open/);
      await page.locator('#quality-menu [data-q="2"]').click();
      await eventually(async () => (await text('#message')) === '已切换画质：高清');
      assert.deepEqual((await calls('set_stream_quality'))[0].args, { quality: 2 });
      assert.equal(await page.evaluate(() => localStorage.getItem('ovalink-quality')), '2');
      assert.equal(await text('#st-quality'), '画质 高清');
      assert.equal(await text('#sel-quality'), '高清');
      assert.match(await page.locator('#message').getAttribute('class'), /info/);
      assert.equal(await hidden('#quality-menu'), true);
      // The menu marks the chosen level; a press outside closes it.
      await page.locator('#sel-quality').click();
      assert.equal(await page.locator('#quality-menu .active').getAttribute('data-q'), '2');
      await page.mouse.click(600, 400);
      assert.equal(await hidden('#quality-menu'), true);
    }));

  test('a stored quality is the starting level; while disconnected a choice is only stored', () =>
    withViewer(
      async ({ page, calls, text }) => {
        assert.equal(await text('#sel-quality'), '原画');
        await page.locator('#sel-quality').click({ force: true });
        assert.equal(await page.locator('#quality-menu').isHidden(), true);
        await page.evaluate(() => document.querySelector('#quality-menu [data-q="0"]').click());
        assert.equal(await page.evaluate(() => localStorage.getItem('ovalink-quality')), '0');
        assert.equal(await text('#sel-quality'), '流畅');
        assert.deepEqual(await calls('set_stream_quality'), []);
      },
      { storage: { 'ovalink-quality': '3' } },
    ));

  const LAST_DIRECT = {
    path: 'auto',
    addr: '127.0.0.1:43120',
    gateway: null,
    device: 42,
    name: '办公室',
    fp: 'AB12CD',
  };
  const RECONNECT_ARGS = {
    path: 'direct',
    addr: '127.0.0.1:43120',
    gateway: null,
    gatewayToken: null,
    device: 42,
    name: '办公室',
    fp: 'AB12CD',
    password: null,
    fps: null,
    quality: 1,
  };

  test('losing the session after a quality change reconnects quietly at most twice, then tells why', () =>
    withViewer(
      async ({ page, connect, calls, emit, text, hidden }) => {
        await connect();
        await page.locator('#sel-quality').click();
        await page.locator('#quality-menu [data-q="2"]').click();
        await eventually(async () => (await calls('set_stream_quality')).length === 1);
        for (const round of [1, 2]) {
          await emit('gui://closed', { kind: 'error', reason: '连接断开：reset' });
          await eventually(async () => (await calls('connect')).length === round, {
            what: `quiet reconnect ${round}`,
          });
          await eventually(async () => (await text('#rw-device')) === '办公室（42）');
          assert.equal(await text('#message'), '已切换画质：高清'); // the notice, no error
        }
        assert.deepEqual((await calls('connect'))[0].args, { ...RECONNECT_ARGS, quality: 2 });
        await emit('gui://closed', { kind: 'error', reason: '' });
        await eventually(async () => (await text('#message')) === '切换画质失败：连接中断');
        assert.equal((await calls('connect')).length, 2);
        assert.equal(await text('#rw-device'), '未连接');
        assert.equal(await hidden('#btn-reconnect'), false);
      },
      { answers: { last_target: LAST_DIRECT }, clock: true },
    ));

  test('8 s after a quality change a lost session is reported as such', () =>
    withViewer(
      async ({ page, connect, calls, emit, text }) => {
        await connect();
        await page.locator('#sel-quality').click();
        await page.locator('#quality-menu [data-q="2"]').click();
        await eventually(async () => (await text('#message')) === '已切换画质：高清');
        await page.clock.runFor(8000);
        await emit('gui://closed', { kind: 'error', reason: '连接断开：reset' });
        assert.equal(await text('#message'), '连接断开：reset');
        assert.deepEqual(await calls('connect'), []);
      },
      { answers: { last_target: LAST_DIRECT }, clock: true },
    ));

  test('a refused quality change reconnects quietly; when that fails too the error shows', () =>
    withViewer(
      async ({ page, connect, calls, text }) => {
        await connect();
        await page.locator('#sel-quality').click();
        await page.locator('#quality-menu [data-q="0"]').click();
        await eventually(async () => (await text('#message')) === '对方不在线');
        assert.deepEqual((await calls('connect'))[0].args, { ...RECONNECT_ARGS, quality: 0 });
        assert.equal(await text('#rw-device'), '未连接');
        assert.equal(await text('#sel-quality'), '流畅');
      },
      {
        answers: { last_target: LAST_DIRECT },
        errors: { set_stream_quality: '画质通道已关闭（连接可能已断开）', connect: '对方不在线' },
      },
    ));

  const IDLE_SUB = '从控制台连接后，画面会显示在这里';
  const NOT_CONNECTED = {
    connected: false,
    device: null,
    name: null,
    path: null,
    session_id: null,
  };

  test('closed sessions: the message names the kind and says the reason once; the window keeps both', () =>
    withViewer(
      async ({ connect, emit, text, hidden }) => {
        // The application's reasons begin with their kind's words; a host's may too, or not.
        const cases = [
          [
            { kind: 'revoked', reason: '会话被撤销：x（访问码已更新，请重新验证）' },
            '会话被撤销',
            'x（访问码已更新，请重新验证）',
          ],
          [{ kind: 'bye', reason: HOSTILE }, '被控端结束流', HOSTILE],
          [{ kind: 'bye', reason: '被控端结束流：再见' }, '被控端结束流', '再见'],
          [
            { kind: 'error', reason: '连接断开：IO 错误: Connection timed out' },
            '连接断开',
            'IO 错误: Connection timed out',
          ],
          [{ kind: 'error', reason: '读超时' }, '连接断开', '读超时'],
          [{ kind: 'error' }, '连接断开', ''],
        ];
        for (const [payload, title, detail] of cases) {
          const what = JSON.stringify(payload);
          await connect();
          await emit('gui://closed', payload);
          assert.equal(await text('#message'), `${title}：${detail}`, what);
          assert.equal(await text('#screen-placeholder .ph-title'), title, what);
          assert.equal(await text('#screen-placeholder .ph-sub'), detail || IDLE_SUB, what);
          assert.equal(await text('#rw-device'), '未连接', what);
          assert.equal(await hidden('#btn-reconnect'), false, what);
        }
      },
      { answers: { last_target: LAST_DIRECT } },
    ));

  test('the reason a session ended stays after the message bar hid, until a session comes or the window closes', () =>
    withViewer(
      async ({ page, connect, emit, text, hidden }) => {
        const placeholder = async () => [
          await text('#screen-placeholder .ph-title'),
          await text('#screen-placeholder .ph-sub'),
        ];
        const timedOut = ['连接断开', 'IO 错误: Connection timed out'];
        await connect();
        // As the application ends a session: the closed event, then the status without one.
        await emit('gui://closed', {
          kind: 'error',
          reason: '连接断开：IO 错误: Connection timed out',
        });
        await emit('gui://status', NOT_CONNECTED);
        await page.clock.runFor(5100);
        assert.equal(await hidden('#message'), true);
        await page.clock.runFor(120_000);
        assert.deepEqual(await placeholder(), timedOut);
        assert.equal(await hidden('#screen-placeholder .spinner'), true);
        await screenshot(page, 'viewer-session-ended');

        // A new session replaces it; hanging up leaves nothing to tell.
        await connect();
        assert.deepEqual(await placeholder(), ['正在加载画面…', '已连接 办公室，等待首帧']);
        await page.locator('#btn-disconnect').click();
        await eventually(async () => (await placeholder())[0] === '未连接');
        assert.deepEqual(await placeholder(), ['未连接', IDLE_SUB]);

        // Closing the window dismisses it.
        await connect();
        await emit('gui://closed', { kind: 'bye', reason: '测试结束' });
        assert.deepEqual(await placeholder(), ['被控端结束流', '测试结束']);
        await emit('gui://viewer-hidden', {});
        assert.deepEqual(await placeholder(), ['未连接', IDLE_SUB]);

        // A window out of sight gets no message, but shows the reason when it is back.
        await page.clock.runFor(5100);
        await connect();
        await page.evaluate(() => Object.defineProperty(document, 'hidden', { value: true }));
        await emit('gui://closed', {
          kind: 'error',
          reason: '连接断开：IO 错误: Connection timed out',
        });
        assert.equal(await hidden('#message'), true);
        assert.deepEqual(await placeholder(), timedOut);
      },
      { answers: { last_target: LAST_DIRECT }, clock: true },
    ));

  test('reconnect over the gateway uses the built-in relay endpoint; hang up hides and disconnects', () =>
    withViewer(
      async ({ page, connect, calls, emit, text, hidden }) => {
        await connect();
        await emit('gui://closed', { kind: 'bye', reason: '再见' });
        await page.locator('#btn-reconnect').click();
        await eventually(async () => (await text('#rw-device')) === '办公室（42）');
        const { RELAY_GATEWAY } = await import('../../apps/ovalink/desktop/web/relay.js');
        assert.match(RELAY_GATEWAY, /:42117$/);
        assert.deepEqual((await calls('connect'))[0].args, {
          ...RECONNECT_ARGS,
          path: 'gateway',
          addr: null,
          gateway: RELAY_GATEWAY,
          fp: null,
        });
        assert.equal(await hidden('#btn-reconnect'), true);
        await page.locator('#btn-disconnect').click();
        await eventually(async () => (await text('#rw-device')) === '未连接');
        const order = (await calls()).map((c) => c.cmd).filter((c) => /viewer|disconnect/.test(c));
        assert.deepEqual(order, ['hide_viewer', 'disconnect']);
        assert.equal(await hidden('#btn-reconnect'), false);
        // A closed event after hanging up tells nothing.
        await emit('gui://closed', { kind: 'error', reason: 'late' });
        assert.notEqual(await text('#message'), '连接断开：late');
      },
      {
        answers: {
          last_target: {
            path: 'gateway',
            addr: null,
            gateway: 'other:1',
            device: 42,
            name: '办公室',
            fp: null,
          },
        },
      },
    ));

  test('a session connected after the page loaded reconnects to the address it used', () =>
    withViewer(async ({ page, calls, emit, text }) => {
      // The page loaded before any connect; the main page then connected with an address.
      await page.evaluate((target) => {
        ovShell.__handlers.last_target = () => target;
      }, LAST_DIRECT);
      await emit('gui://status', { ...SESSION, path: 'P1 直连(指定IP)' });
      await eventually(async () => (await calls('last_target')).length === 2, {
        what: "the session's target read",
      });
      await emit('gui://closed', { kind: 'error', reason: '连接断开：reset' });
      await page.locator('#btn-reconnect').click();
      await eventually(async () => (await calls('connect')).length === 1);
      assert.deepEqual((await calls('connect'))[0].args, RECONNECT_ARGS);
      await eventually(async () => (await text('#rw-device')) === '办公室（42）');

      // A session with another device keeps nothing of the one before it.
      await page.evaluate(() => {
        ovShell.__handlers.last_target = () => ({
          path: 'direct',
          addr: '127.0.0.1:5000',
          gateway: null,
          device: 7,
          name: '家',
          fp: null,
        });
      });
      await emit('gui://status', { ...SESSION, device: 7, name: '家' });
      await eventually(async () => (await calls('last_target')).length === 3);
      await emit('gui://closed', { kind: 'bye', reason: '' });
      await page.locator('#btn-reconnect').click();
      await eventually(async () => (await calls('connect')).length === 2);
      assert.deepEqual((await calls('connect'))[1].args, {
        ...RECONNECT_ARGS,
        addr: '127.0.0.1:5000',
        device: 7,
        name: '家',
        fp: null,
      });
    }));

  test('a failed reconnect shows its error and leaves the reconnect button', () =>
    withViewer(
      async ({ page, connect, emit, text, hidden }) => {
        await connect();
        await emit('gui://closed', { kind: 'bye', reason: '' });
        await page.locator('#btn-reconnect').click();
        await eventually(async () => (await text('#message')) === '连接失败：拒绝');
        assert.equal(await hidden('#btn-reconnect'), false);
        assert.equal(await text('#screen-placeholder .ph-title'), '重新连接失败');
        assert.equal(await text('#screen-placeholder .ph-sub'), '连接失败：拒绝');
      },
      { answers: { last_target: LAST_DIRECT }, errors: { connect: '连接失败：拒绝' } },
    ));

  test('statistics, the window hidden, and a status without a session', () =>
    withViewer(
      async ({ connect, emit, text, hidden }) => {
        // The page's timers stand still: on a slow machine the 3 s silence count would
        // replace the figures before they are read.
        await connect();
        await emit('gui://stats', { fps_x10: 297, kbps: 4810, capture_ms: 1, encode_ms: 2 });
        assert.equal(await text('#st-fps'), '29.7 fps');
        assert.equal(await text('#st-kbps'), '4810 kbps');
        await emit('gui://status', {
          connected: false,
          device: null,
          name: null,
          path: null,
          session_id: null,
        });
        assert.equal(await text('#rw-device'), '未连接');
        assert.equal(await text('#st-fps'), '');
        await connect();
        await emit('gui://viewer-hidden', {});
        await emit('gui://closed', { kind: 'error', reason: 'gone' });
        assert.equal(await text('#rw-device'), '未连接');
        assert.equal(await hidden('#message'), true);
      },
      { clock: true },
    ));

  test('figures of a link gone silent give way to a count of the silence; the next picture or report brings them back', () =>
    withViewer(
      async ({ page, connect, emit, pushPicture, text }) => {
        const status = async () => [
          await text('#st-fps'),
          await text('#st-kbps'),
          await page.locator('#st-fps').evaluate((n) => n.classList.contains('stale')),
        ];
        const figures = ['1.9 fps', '732 kbps', false];
        const silent = (seconds) => [`${seconds} 秒未收到画面`, '', true];
        const report = { fps_x10: 19, kbps: 732, capture_ms: 1, encode_ms: 2 };

        // A session whose first picture does not come says so too.
        await connect();
        await page.clock.runFor(2999);
        assert.deepEqual(await status(), ['', '', false]);
        await page.clock.runFor(1);
        assert.deepEqual(await status(), silent(3));
        await pushPicture(320, 240);
        assert.deepEqual(await status(), ['', '', false]);
        await emit('gui://stats', report);
        assert.deepEqual(await status(), figures);

        // Pictures keep the figures; then the link goes silent.
        await page.clock.runFor(2000);
        await pushPicture(320, 240);
        await page.clock.runFor(2999);
        assert.deepEqual(await status(), figures);
        await page.clock.runFor(1);
        assert.deepEqual(await status(), silent(3));
        await page.clock.runFor(1000);
        assert.deepEqual(await status(), silent(4));
        await page.clock.runFor(83_000);
        assert.deepEqual(await status(), silent(87));
        await screenshot(page, 'viewer-link-silent');
        await pushPicture(320, 240);
        assert.deepEqual(await status(), figures);

        // The application repeats the session's status (a quality change): that is nothing
        // from the host. A still screen sends no pictures, only reports: they count.
        await page.clock.runFor(3000);
        assert.deepEqual(await status(), silent(3));
        await emit('gui://status', SESSION);
        await page.clock.runFor(1000);
        assert.deepEqual(await status(), silent(4));
        await emit('gui://stats', { ...report, fps_x10: 0, kbps: 0 });
        assert.deepEqual(await status(), ['0.0 fps', '0 kbps', false]);

        // A new session counts from its own start; without a session nothing counts.
        await page.clock.runFor(2000);
        await emit('gui://status', { ...SESSION, session_id: 8 });
        await page.clock.runFor(2999);
        assert.deepEqual(await status(), ['', '', false]);
        await page.clock.runFor(1);
        assert.deepEqual(await status(), silent(3));
        await emit('gui://closed', { kind: 'error', reason: '连接断开：reset' });
        await emit('gui://stats', report);
        await page.clock.runFor(10_000);
        assert.deepEqual(await status(), ['', '', false]);
      },
      { clock: true },
    ));

  test('full screen: F11 and the button switch the window; Escape leaves; the disconnected state leaves too', () =>
    withViewer(async ({ page, connect, pushPicture, calls, text, hidden, emit }) => {
      await page.keyboard.press('F11'); // not connected: nothing
      assert.deepEqual(await calls('__setFullscreen'), []);
      await connect();
      await pushPicture(320, 240);
      await page.locator('#btn-fullscreen').click();
      assert.equal(await text('#btn-fullscreen'), '退出全屏');
      assert.equal(await hidden('#fs-hint'), false);
      assert.match(await page.locator('body').getAttribute('class'), /remote-fs/);
      await screenshot(page, 'viewer-fullscreen');
      await page.keyboard.press('Escape');
      assert.equal(await text('#btn-fullscreen'), '全屏');
      await page.keyboard.press('F11');
      await emit('gui://closed', { kind: 'bye', reason: '' });
      assert.doesNotMatch(await page.locator('body').getAttribute('class'), /remote-fs/);
      assert.deepEqual(
        (await calls('__setFullscreen')).map((c) => c.args.fullscreen),
        [true, false, true, false],
      );
    }));

  test('in full screen the status bar shows itself while it counts a silent link', () =>
    withViewer(
      async ({ page, connect, pushPicture, emit }) => {
        const opacity = () =>
          page.locator('#statusbar').evaluate((bar) => Number(getComputedStyle(bar).opacity));
        await connect();
        await pushPicture(320, 240);
        await emit('gui://stats', { fps_x10: 300, kbps: 900, capture_ms: 1, encode_ms: 2 });
        // The pointer never came over the page: the bars stay out of the way.
        await page.keyboard.press('F11');
        await eventually(async () => (await opacity()) === 0, { what: 'the bar hidden' });
        await page.clock.runFor(3000);
        await eventually(async () => (await opacity()) > 0.9, { what: 'the bar shown' });
        await pushPicture(320, 240);
        await eventually(async () => (await opacity()) === 0, { what: 'the bar hidden again' });
      },
      { clock: true },
    ));

  test('the message bar hides itself 5 s after its last message', () =>
    withViewer(
      async ({ page, connect, emit, hidden }) => {
        await connect();
        await emit('gui://closed', { kind: 'bye', reason: '1' });
        assert.equal(await hidden('#message'), false);
        await page.clock.runFor(4000);
        await connect();
        await emit('gui://closed', { kind: 'bye', reason: '2' });
        await page.clock.runFor(4000);
        assert.equal(await hidden('#message'), false);
        await page.clock.runFor(1100);
        assert.equal(await hidden('#message'), true);
      },
      { clock: true },
    ));
});
