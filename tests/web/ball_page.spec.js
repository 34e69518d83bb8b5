// The floating ball against the test bridge: its 88 × 88 form and the panel that grows the
// window through set_ball_panel, the status line and dot, clicks, and the panel's actions.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, eventually, screenshot } from './harness.js';
import { answerCommands } from './answer_commands.js';

const COLLAPSED = { width: 88, height: 88 };
const EXPANDED = { width: 196, height: 300 };
// The ball as the window's shape: a circle (its 64 px box with half its side as radius).
const BALL_SHAPE = { x: 8, y: 8, w: 64, h: 64, r: 32 };
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const shared = sharedBrowser();

async function withBall(fn, config = {}) {
  const answers = {
    set_ball_panel: null,
    status: { connected: false, device: null, name: null, path: null, session_id: null },
    show_main: null,
    quit_app: null,
    disconnect: null,
    last_target: null,
    connect: { device: 42, name: 'n', path: 'P1 直连', session_id: 1 },
    ...config.answers,
  };
  for (const cmd of Object.keys(config.errors ?? {})) delete answers[cmd];
  const opened = await openPage(shared.browser, shared.server, 'ball.html', {
    label: 'ball',
    viewport: config.viewport ?? COLLAPSED,
    storage: config.storage,
    setup: answerCommands,
    setupArg: { answers, errors: config.errors },
  });
  try {
    await eventually(async () => (await opened.calls('status')).length === 1, {
      what: 'the start-up status call',
    });
    const { page } = opened;
    await fn({
      ...opened,
      text: (selector) => page.locator(selector).textContent(),
      dot: () => page.locator('#dot').getAttribute('class'),
      shapes: async () => (await opened.calls('__setShape')).map((c) => c.args.areas),
      panelHidden: () => page.locator('#panel').evaluate((p) => p.classList.contains('hidden')),
      panelCalls: async () => (await opened.calls('set_ball_panel')).map((c) => c.args.open),
    });
    assert.deepEqual(opened.problems, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await opened.close();
  }
}

// Each test has its own browser context: they run side by side.
describe('floating ball page', { concurrency: 4 }, () => {
  test('start-up: listens, collapses the window, then shows the status; the ids, texts and 88 × 88 form', () =>
    withBall(async ({ page, calls, text, dot, panelHidden }) => {
      assert.deepEqual(
        (await calls()).map((c) => [c.cmd, c.args]),
        [
          ['__setShape', { areas: [BALL_SHAPE] }],
          ['set_ball_panel', { open: false }],
          ['status', {}],
        ],
      );
      assert.equal(await page.evaluate(() => ovShell.__listening('gui://status')), 1);
      assert.equal(await page.evaluate(() => ovShell.__listening('gui://closed')), 1);
      assert.equal(await page.title(), 'Vantorra');
      assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
      assert.equal(await page.locator('#ball').getAttribute('title'), 'Vantorra — 点击打开主窗口');
      assert.equal(await page.locator('#ball').getAttribute('data-ov-drag-region'), '');
      assert.equal(await text('#label'), 'OV');
      assert.equal(await dot(), 'idle');
      assert.equal(await panelHidden(), true);
      const texts = {
        '#panel-status': '未连接',
        '#btn-open': '打开主窗口',
        '#btn-reconnect': '重新连接',
        '#btn-disconnect': '断开',
        '#btn-quit': '退出',
      };
      for (const [selector, expected] of Object.entries(texts)) {
        assert.equal(await text(selector), expected, selector);
      }
      assert.equal(await page.locator('#btn-quit').getAttribute('class'), 'danger');
      // The ball fills the 88 × 88 window with its 8 px margin; nothing scrolls.
      const box = await page.locator('#ball').boundingBox();
      assert.deepEqual(box, { x: 8, y: 8, width: 64, height: 64 });
      assert.deepEqual(
        await page.evaluate(() => [
          document.documentElement.scrollWidth,
          document.documentElement.scrollHeight,
        ]),
        [88, 88],
      );
      const dotBox = await page.locator('#dot').boundingBox();
      assert.deepEqual(dotBox, { x: 8 + 64 - 8 - 10, y: 16, width: 10, height: 10 });
      await screenshot(page, 'ball-collapsed');
    }));

  test('a right click opens the panel and grows the window; another closes it; the shape follows, before each resize', () =>
    withBall(
      async ({ page, calls, panelHidden, panelCalls, shapes }) => {
        await page.locator('#ball').click({ button: 'right' });
        await eventually(async () => (await panelCalls()).length === 2);
        assert.equal(await panelHidden(), false);
        assert.deepEqual(await panelCalls(), [false, true]);
        // The open panel lies inside the 196 × 300 window.
        const box = await page.locator('#panel').boundingBox();
        assert.equal(box.x, 8);
        assert.equal(box.y, 80);
        assert.equal(box.width, 168);
        assert.ok(box.y + box.height <= EXPANDED.height, `panel ends at ${box.y + box.height}`);
        const panelShape = { x: 8, y: 80, w: 168, h: box.height, r: 8 };
        assert.deepEqual(await shapes(), [[BALL_SHAPE], [BALL_SHAPE, panelShape]]);
        await screenshot(page, 'ball-panel');
        await page.locator('#ball').click({ button: 'right' });
        await eventually(async () => (await panelCalls()).length === 3);
        assert.equal(await panelHidden(), true);
        assert.deepEqual(await panelCalls(), [false, true, false]);
        assert.deepEqual(await shapes(), [[BALL_SHAPE], [BALL_SHAPE, panelShape], [BALL_SHAPE]]);
        const order = (await calls())
          .map((c) => c.cmd)
          .filter((cmd) => cmd === '__setShape' || cmd === 'set_ball_panel');
        assert.deepEqual(order, Array(3).fill(['__setShape', 'set_ball_panel']).flat());
      },
      { viewport: EXPANDED },
    ));

  test('a refused resize still shows the panel', () =>
    withBall(
      async ({ page, panelHidden }) => {
        await page.locator('#ball').click({ button: 'right' });
        assert.equal(await panelHidden(), false);
      },
      { viewport: EXPANDED, errors: { set_ball_panel: '窗口不存在' } },
    ));

  test('a left click closes the panel and brings the main window back; a double click does so once', () =>
    withBall(
      async ({ page, calls, panelHidden }) => {
        await page.locator('#ball').click({ button: 'right' });
        await page.locator('#ball').click();
        await eventually(async () => (await calls('show_main')).length === 1);
        assert.equal(await panelHidden(), true);
        await page.locator('#ball').dblclick();
        // A right click after it: its set_ball_panel comes after anything the double click sent.
        await page.locator('#ball').click({ button: 'right' });
        await eventually(async () => (await calls()).at(-1).cmd === 'set_ball_panel');
        assert.equal((await calls('show_main')).length, 2);
      },
      { viewport: EXPANDED },
    ));

  test('the status line and dot follow the status record and closed sessions', () =>
    withBall(async ({ emit, text, dot }) => {
      const cases = [
        [
          { connected: true, device: 1, name: '办公室', path: 'P2 网关桥接' },
          '办公室 · P2 网关桥接',
          'ok',
        ],
        [{ connected: true, device: 1, name: '', path: 'P1 直连' }, '设备 · P1 直连', 'ok'],
        [{ connected: true, device: 1, name: HOSTILE, path: '' }, `${HOSTILE} · 已连接`, 'ok'],
        [{ connected: true, device: 1 }, '设备 · 已连接', 'ok'],
        [
          { connected: false, device: null, name: null, path: null, session_id: null },
          '未连接',
          'idle',
        ],
      ];
      for (const [status, line, colour] of cases) {
        await emit('gui://status', status);
        assert.equal(await text('#panel-status'), line);
        assert.equal(await dot(), colour);
      }
      await emit('gui://status', cases[0][0]);
      await emit('gui://closed', { kind: 'bye', reason: '用户从托盘断开' });
      assert.equal(await text('#panel-status'), '未连接');
      assert.equal(await dot(), 'warn');
    }));

  test('a session at load shows green with its name and path', () =>
    withBall(
      async ({ text, dot }) => {
        await eventually(async () => (await dot()) === 'ok');
        assert.equal(await text('#panel-status'), '家里 · P1 直连');
      },
      { answers: { status: { connected: true, device: 9, name: '家里', path: 'P1 直连' } } },
    ));

  async function reconnectFromPanel({ page, calls, panelCalls }) {
    await page.locator('#ball').click({ button: 'right' });
    await eventually(async () => (await panelCalls()).length === 2);
    await page.locator('#btn-reconnect').click();
    await eventually(async () => (await calls('last_target')).length === 1);
  }

  test('reconnect without a last target says so and leaves the panel open', () =>
    withBall(
      async (ball) => {
        await reconnectFromPanel(ball);
        await eventually(async () => (await ball.text('#panel-status')) === '无最近目标');
        assert.equal(await ball.panelHidden(), false);
        assert.deepEqual(await ball.panelCalls(), [false, true, false, true]);
        assert.deepEqual(await ball.calls('connect'), []);
      },
      { viewport: EXPANDED },
    ));

  const TARGET = { addr: '127.0.0.1:43120', device: 42, name: '办公室', fp: 'AB12' };

  test('reconnect uses the last target, the relay endpoint only for the gateway path, and the stored quality', async () => {
    const { RELAY_GATEWAY } = await import('../../apps/ovalink/desktop/web/relay.js');
    // path, gateway saved with the target, stored quality (null: none), gateway sent, quality sent
    const cases = [
      ['direct', 'saved:1', null, null, 1],
      ['gateway', 'other-gateway:42117', '', RELAY_GATEWAY, 1],
      ['auto', null, '7', null, 1],
      ['direct', null, '0', null, 0],
      ['gateway', null, '3', RELAY_GATEWAY, 3],
    ];
    await withBall(
      async ({ page, calls, panelHidden }) => {
        for (const [round, [path, savedGateway, stored, gateway, quality]] of cases.entries()) {
          await page.evaluate(
            ([target, storedQuality]) => {
              ovShell.__handlers.last_target = () => target;
              if (storedQuality === null) localStorage.removeItem('ovalink-quality');
              else localStorage.setItem('ovalink-quality', storedQuality);
            },
            [{ ...TARGET, path, gateway: savedGateway }, stored],
          );
          await page.locator('#ball').click({ button: 'right' });
          await page.locator('#btn-reconnect').click();
          await eventually(async () => (await calls('connect')).length === round + 1);
          assert.deepEqual(
            (await calls('connect'))[round].args,
            {
              path,
              addr: TARGET.addr,
              device: 42,
              name: '办公室',
              fp: 'AB12',
              gateway,
              gatewayToken: null,
              password: null,
              fps: null,
              quality,
            },
            `${path} with stored quality ${stored}`,
          );
          assert.equal(await panelHidden(), true);
        }
      },
      { viewport: EXPANDED },
    );
  });

  test('a failed reconnect shows the error in amber with the panel open', () =>
    withBall(
      async (ball) => {
        await reconnectFromPanel(ball);
        await eventually(async () => (await ball.dot()) === 'warn');
        assert.equal(await ball.text('#panel-status'), HOSTILE);
        assert.equal(await ball.panelHidden(), false);
      },
      {
        viewport: EXPANDED,
        answers: { last_target: { ...TARGET, path: 'direct', gateway: null } },
        errors: { connect: HOSTILE },
      },
    ));

  test('disconnect ignores a failure, shows not connected and closes the panel; open and quit', () =>
    withBall(
      async ({ page, calls, emit, text, dot, panelHidden, panelCalls }) => {
        await emit('gui://status', { connected: true, device: 1, name: 'a', path: 'b' });
        await page.locator('#ball').click({ button: 'right' });
        await page.locator('#btn-disconnect').click();
        await eventually(async () => (await panelCalls()).length === 3);
        assert.deepEqual(await panelCalls(), [false, true, false]);
        assert.equal((await calls('disconnect')).length, 1);
        assert.equal(await text('#panel-status'), '未连接');
        assert.equal(await dot(), 'idle');
        assert.equal(await panelHidden(), true);

        await page.locator('#ball').click({ button: 'right' });
        await page.locator('#btn-open').click();
        await eventually(async () => (await calls('show_main')).length === 1);
        const order = (await calls()).map((c) => c.cmd).slice(-2);
        assert.deepEqual(order, ['set_ball_panel', 'show_main']);

        await page.locator('#ball').click({ button: 'right' });
        await page.locator('#btn-quit').click();
        await eventually(async () => (await calls('quit_app')).length === 1);
      },
      { viewport: EXPANDED, errors: { disconnect: '未连接' } },
    ));
});
