// The main window's page in headless Chromium against the test bridge: start-up, storage,
// the connect bar, the peer list, identity, the host page, settings and updates.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, eventually, screenshot } from './harness.js';

const RELAY = 'relay.vantorra.net:42117';
// The short status the shell sends when a session ends.
const NOT_CONNECTED = { connected: false, device: null, name: null, path: null, session_id: null };

const shared = sharedBrowser();

// A well-behaved application behind the bridge. `window.__app` holds what it answers; tests
// change it with page.evaluate, or replace single handlers.
function fakeApplication(data) {
  const labels = ['流畅', '均衡', '高清', '原画'];
  const app = Object.assign(
    {
      identity: {
        display_id: '42-1A2B3C',
        access_code: 'Perm5678abcd',
        temp_access_code: 'Temp1234wxyz',
        temp_expires_at: null,
        temp_one_shot: true,
      },
      flags: { viewerOnly: false, autoConnect: false, name: null },
      status: {
        connected: false,
        device: null,
        name: null,
        path: null,
        session_id: null,
        quality: null,
        quality_label: null,
      },
      host: { mode: 'off', running: false, allow_control: true, detail: '被控未开启' },
      sessions: [],
      lastTarget: null,
      lan: [],
      gatewayDevices: [],
      offer: {
        current: '0.2.0',
        latest: '0.2.0',
        newer: false,
        notes: '',
        kind: 'portable',
        msi: '',
      },
      dist: { version: '0.2.0', kind: 'portable' },
    },
    data,
  );
  window.__app = app;
  const h = ovShell.__handlers;
  const hostAnswer = (changes) => (app.host = { ...app.host, ...changes });
  h.set_close_behavior = ({ behavior }) => behavior;
  h.local_identity = () => app.identity;
  h.reset_local_password = () => (app.identity = { ...app.identity, access_code: 'NewPerm00000' });
  h.refresh_temp_password = () =>
    (app.identity = { ...app.identity, temp_access_code: 'NewTemp00000' });
  h.list_sessions = () => app.sessions;
  h.forget_session = ({ device }) => {
    app.sessions = app.sessions.filter((s) => s.device_id !== device);
    return null;
  };
  h.launch_flags = () => app.flags;
  h.status = () => app.status;
  h.last_target = () => app.lastTarget;
  h.parse_target_id = ({ raw }) => {
    const match = /^\+?(\d+)$/.exec(raw.split('-')[0].trim());
    if (!match) throw `设备 ID 非法：${raw}（应为数字或 数字-指纹，如 42-1A2B3C）`;
    return Number(match[1]);
  };
  h.connect = (a) => {
    const quality = a.quality ?? 1;
    const path =
      a.path === 'gateway' ? 'P2 网关桥接' : a.path === 'auto' ? 'P1 直连' : 'P1 直连(指定IP)';
    const name = a.name ?? `设备 ${a.device}`;
    app.status = {
      connected: true,
      device: a.device,
      name,
      path,
      session_id: 7,
      quality,
      quality_label: labels[quality],
    };
    return {
      device: a.device,
      name,
      path,
      session_id: 7,
      credential: 'access',
      quality,
      quality_label: labels[quality],
    };
  };
  h.disconnect = () => {
    app.status = { connected: false, device: null, name: null, path: null, session_id: null };
    return null;
  };
  for (const cmd of ['hide_viewer', 'show_viewer', 'minimize_to_ball']) h[cmd] = () => null;
  h.discover = () => app.lan;
  h.list_gateway_devices = () => app.gatewayDevices;
  h.local_host_status = () => app.host;
  h.set_host_control_mode = ({ allowControl }) => hostAnswer({ allow_control: allowControl });
  h.start_local_host = ({ allowControl }) =>
    hostAnswer({
      mode: 'embedded',
      running: true,
      allow_control: allowControl,
      detail: '被控运行中',
    });
  h.stop_local_host = () => hostAnswer({ mode: 'off', running: false, detail: '被控未开启' });
  h.install_host_autostart = () => '已安装开机自启';
  h.uninstall_host_autostart = () => '已请求卸载开机自启服务（请在管理员授权提示中允许）';
  h.check_update = () => app.offer;
  h.apply_update = () => '正在下载新版本，程序即将退出';
  h.distribution_info = () => app.dist;
}

async function openMain(t, { app, ...options } = {}) {
  const opened = await openPage(shared.browser, shared.server, 'index.html', {
    setup: fakeApplication,
    setupArg: app ?? {},
    ...options,
  });
  t.after(() => opened.close());
  const { page } = opened;
  return {
    ...opened,
    text: (selector) => page.locator(selector).textContent(),
    visible: (selector) => page.locator(selector).isVisible(),
    storage: () => page.evaluate(() => ({ ...localStorage })),
    app: (fn, arg) => page.evaluate(fn, arg),
    // The arguments of every call of `cmd` so far.
    argsOf: async (cmd) => (await opened.calls(cmd)).map((c) => c.args),
    waitCalls: (cmd, count = 1) =>
      eventually(async () => (await opened.calls(cmd)).length >= count, {
        what: `${count} × ${cmd}`,
      }),
  };
}

// The start-up work is done once the last start-up command has an answer on the page.
async function started(main) {
  await main.waitCalls('last_target');
  await eventually(async () => (await main.text('#local-display-id')) !== '—', {
    what: 'identity',
  });
}

// With the fake clock installed, time still flows until paused; from here on only
// page.clock.runFor moves it (the jump ahead fires nothing the tests look at).
async function freezeClock(main) {
  await main.page.clock.pauseAt(Date.now() + 10_000);
}

// Each test has its own browser context: they run side by side.
describe('main page', { concurrency: 4 }, () => {
  test('start-up runs its commands in order and writes the storage defaults', async (t) => {
    const main = await openMain(t, {
      storage: { 'ovalink-update-url': 'https://elsewhere.invalid/m.json' },
    });
    await started(main);
    await main.waitCalls('check_update');
    await main.waitCalls('start_local_host');
    const calls = (await main.calls()).map((c) => c.cmd);
    assert.deepEqual(calls.slice(0, 6), [
      'set_close_behavior',
      'local_identity',
      'list_sessions',
      'launch_flags',
      'status',
      'last_target',
    ]);
    assert.deepEqual(await main.argsOf('set_close_behavior'), [{ behavior: 'tray' }]);
    assert.deepEqual(await main.argsOf('set_host_control_mode'), [{ allowControl: true }]);
    assert.deepEqual(await main.argsOf('start_local_host'), [
      { gateway: null, allowControl: true },
    ]);
    assert.deepEqual(await main.argsOf('check_update'), [{ url: null }]);
    assert.deepEqual(await main.storage(), {
      'ovalink-default-gateway': RELAY,
      'ovalink-connect-mode': 'direct',
      'ovalink-close-behavior': 'tray',
      'ovalink-host-allow-control': '1',
    });
    assert.equal(await main.text('#local-display-id'), '42-1A2B3C');
    assert.equal(await main.text('#local-access-code'), 'Perm5678abcd');
    assert.equal(await main.text('#local-temp-code'), 'Temp1234wxyz');
    assert.equal(await main.text('#temp-expiry'), '无固定期限（用完即换） · 用完自动换新');
    assert.equal(await main.text('#mode-badge'), '直连');
    assert.equal(await main.visible('#btn-discover'), true);
    assert.equal(await main.visible('#btn-list'), false);
    assert.equal(await main.page.inputValue('#gateway'), RELAY);
    await eventually(async () => (await main.text('#host-status-chip')) === '可被操作', {
      what: 'host chip',
    });
    assert.deepEqual(main.problems, []);
  });

  test('every fixed text, label, placeholder and tooltip is in place', async (t) => {
    // Nothing started at start-up rewrites a text.
    const main = await openMain(t, {
      storage: { 'ovalink-auto-host': '0', 'ovalink-auto-update': '0' },
    });
    await started(main);
    const { page } = main;
    assert.equal(await page.title(), 'Vantorra');
    const texts = {
      '.brand-name': 'Vantorra',
      '.brand-sub': 'Kolvex科技',
      '#busy': '处理中…',
      '#host-status-chip': '被控未开',
      '#btn-to-ball': '驻球',
      '#update-banner-text': '发现新版本',
      '#btn-update-now': '立即更新',
      '#btn-update-later': '稍后',
      '.identity h2': '本机身份',
      '.id-row .label': '本机 ID',
      '#pane-perm .label': '长久密码',
      '#btn-copy-id': '复制',
      '#btn-copy-perm': '复制',
      '#btn-reset-perm': '重置',
      '#pane-temp .label': '临时密码',
      '#btn-copy-temp': '复制',
      '#btn-refresh-temp': '换新',
      '#mode-badge': '直连',
      '#btn-connect': '连接',
      '#btn-discover': '局域网发现',
      '#btn-list': '网关列表',
      '#btn-show-viewer': '打开画面',
      '#btn-disconnect': '断开',
      '#btn-refresh-peers': '刷新',
      '#peers': '尚无设备或会话',
      '[data-page="host"] .card:nth-child(1) h2': '本机被控',
      '[data-page="host"] .row .label': '当前状态',
      '#host-status': '未开启',
      '#btn-host-start': '开启被控',
      '#btn-host-stop': '停止',
      '[data-page="host"] .card:nth-child(2) h2': '被控模式',
      '#host-mode-view': '只转画面',
      '#host-mode-control': '可被操作',
      '[data-page="host"] .card:nth-child(3) h2': '启动',
      '#btn-host-autostart': '安装开机自启',
      '#btn-host-unautostart': '取消开机自启',
      '[data-page="mode"] h2': '连接模式',
      '#mode-direct': '直连',
      '#mode-relay': '中继',
      '[data-page="mode"] h3': '中继默认网关',
      '[data-page="window"] h2': '关闭窗口时',
      '[data-page="update"] .card:nth-child(1) h2': '安装与更新',
      '#dist-mode': '正在读取运行方式…',
      '#btn-check-update': '检查更新',
      '#btn-apply-update': '立即更新',
      '#btn-install-local': '安装到本机',
      '[data-page="update"] .card:nth-child(2) h2': '关于',
      '#about-version': 'Vantorra · Kolvex科技 · 直连 / 中继',
      '#btn-settings-save': '保存',
    };
    for (const [selector, expected] of Object.entries(texts)) {
      assert.equal((await main.text(selector)).trim(), expected, selector);
    }
    // A heading's own words, without the badge or button inside it.
    const ownText = (selector) =>
      page.locator(selector).evaluate((node) =>
        [...node.childNodes]
          .filter((child) => child.nodeType === Node.TEXT_NODE)
          .map((child) => child.textContent)
          .join('')
          .trim(),
      );
    const labels = {
      '.connect-bar h2': '连接对方',
      '.peers-card h2': '设备 / 会话',
      'label:has(#target-id)': '对方 ID',
      'label:has(#credential)': '对方密码',
      'label:has(#target-addr)': '对方 IP（可选）',
      'label:has(#gateway)': '网关',
      'label:has(#opt-auto-host)': '启动程序时自动开启被控',
      'label:has(#opt-default-gateway)': '网关地址',
      'label:has(#opt-close-tray)': '最小化到托盘 / 悬浮球（不退出）',
      'label:has(#opt-close-quit)': '直接退出程序',
      'label:has(#opt-update-url)': '更新地址',
      'label:has(#opt-auto-update)': '启动时检查更新',
    };
    for (const [selector, expected] of Object.entries(labels)) {
      assert.equal(await ownText(selector), expected, selector);
    }
    assert.deepEqual(
      await page.$$eval('#page-nav [data-page]', (tabs) =>
        tabs.map((tab) => [tab.dataset.page, tab.textContent]),
      ),
      [
        ['connect', '连接'],
        ['host', '被控'],
        ['mode', '模式'],
        ['window', '窗口'],
        ['update', '更新'],
      ],
    );
    const titles = {
      '#host-status-chip': '打开被控页',
      '#btn-to-ball': '最小化到悬浮球',
      '#btn-host-autostart': '需管理员授权',
    };
    for (const [selector, title] of Object.entries(titles)) {
      assert.equal(await page.locator(selector).getAttribute('title'), title, selector);
    }
    assert.equal(await page.locator('#credential').getAttribute('placeholder'), '长久或临时密码');
    assert.equal(await page.locator('#credential').getAttribute('type'), 'password');
    for (const id of ['target-id', 'target-addr']) {
      assert.ok(await page.locator(`#${id}`).getAttribute('placeholder'), id);
    }
    assert.equal(await page.locator('#page-nav .active').getAttribute('data-page'), 'connect');
    assert.deepEqual(main.problems, []);
  });

  test('stored settings steer start-up', async (t) => {
    const main = await openMain(t, {
      storage: {
        'ovalink-connect-mode': 'relay',
        'ovalink-host-allow-control': '0',
        'ovalink-auto-host': '0',
        'ovalink-close-behavior': 'quit',
        'ovalink-auto-update': '0',
        'ovalink-pwd-tab': 'temp',
      },
    });
    await started(main);
    await main.waitCalls('set_host_control_mode');
    assert.deepEqual(await main.argsOf('set_close_behavior'), [{ behavior: 'quit' }]);
    assert.deepEqual(await main.argsOf('set_host_control_mode'), [{ allowControl: false }]);
    assert.equal(await main.text('#mode-badge'), '中继');
    assert.equal(await main.visible('#btn-list'), true);
    assert.equal(await main.visible('#btn-discover'), false);
    assert.equal(await main.visible('#target-addr'), false);
    // Both panes stay visible whatever tab was stored.
    assert.equal(await main.visible('#pane-perm'), true);
    assert.equal(await main.visible('#pane-temp'), true);
    const cmds = (await main.calls()).map((c) => c.cmd);
    assert.ok(!cmds.includes('start_local_host'), cmds.join());
    assert.ok(!cmds.includes('check_update'), cmds.join());
  });

  test('the stored quality decides what the first connect asks for', async (t) => {
    const cases = [
      [undefined, 1],
      ['0', 0],
      ['3', 3],
      ['4', 1],
      ['x', 1],
    ];
    for (const [stored, wanted] of cases) {
      const main = await openMain(t, {
        storage: stored === undefined ? {} : { 'ovalink-quality': stored },
      });
      await started(main);
      await main.page.fill('#target-id', '42');
      await main.page.click('#btn-connect');
      await main.waitCalls('connect');
      assert.equal((await main.argsOf('connect'))[0].quality, wanted, `stored ${stored}`);
      await main.close();
    }
  });

  test('the connect bar takes the direct, LAN-only and relay roads with their exact arguments', async (t) => {
    const main = await openMain(t);
    await started(main);
    const { page } = main;
    const connectAnd = async (count) => {
      await page.click('#btn-connect');
      await main.waitCalls('connect', count);
      await eventually(async () => !(await main.visible('#busy')), { what: 'idle' });
    };

    await page.fill('#target-id', ' 42-1A2B3C ');
    await page.fill('#credential', '  Perm5678abcd ');
    await page.fill('#target-addr', ' 127.0.0.1:43120 ');
    await connectAnd(1);
    await page.fill('#target-addr', '');
    await page.fill('#credential', '   ');
    await connectAnd(2);
    await page.click('[data-page="mode"]');
    await page.click('#mode-relay');
    await page.keyboard.press('Escape');
    await page.fill('#target-id', '7');
    await connectAnd(3);

    const base = { gatewayToken: null, fp: null, fps: null, quality: 1 };
    assert.deepEqual(await main.argsOf('connect'), [
      {
        ...base,
        path: 'direct',
        addr: '127.0.0.1:43120',
        gateway: null,
        device: 42,
        name: '设备 42',
        password: 'Perm5678abcd',
      },
      {
        ...base,
        path: 'auto',
        addr: null,
        gateway: null,
        device: 42,
        name: '设备 42',
        password: null,
      },
      {
        ...base,
        path: 'gateway',
        addr: null,
        gateway: RELAY,
        device: 7,
        name: '设备 7',
        password: null,
      },
    ]);
    assert.deepEqual(await main.argsOf('parse_target_id'), [
      { raw: '42-1A2B3C' },
      { raw: '42-1A2B3C' },
      { raw: '7' },
    ]);
    // A live session is disconnected before each new connect; the old device stays listed.
    assert.equal((await main.calls('disconnect')).length, 2);
    assert.equal(await main.text('#session-title'), '正在看 设备 7');
    assert.equal(await main.text('#session-sub'), 'P2 网关桥接 · 均衡 · 画面在单独的窗口');
    assert.deepEqual(await page.locator('#peers .peer-name').allTextContents(), [
      '设备 7',
      '设备 42',
    ]);
    assert.equal(await main.text('#message'), '已连接 设备 7（P2 网关桥接）');
    assert.equal(await page.evaluate(() => localStorage.getItem('ovalink-connect-mode')), 'relay');
  });

  test('an empty or bad target is refused before connecting', async (t) => {
    const main = await openMain(t);
    await started(main);
    await main.page.click('#btn-connect');
    assert.equal(await main.text('#message'), '请填写对方 ID（可从对方「本机身份」复制）');
    await main.page.fill('#target-id', 'abc');
    await main.page.press('#target-id', 'Enter');
    await eventually(async () => (await main.text('#message')).startsWith('设备 ID 非法：abc'), {
      what: 'parse error',
    });
    assert.equal((await main.calls('connect')).length, 0);
  });

  test('while one connect runs, further connects, discovery, lists and code changes are refused', async (t) => {
    const main = await openMain(t);
    await started(main);
    const { page } = main;
    await page.evaluate(() => {
      const answer = ovShell.__handlers.connect;
      ovShell.__handlers.connect = (args) =>
        new Promise((resolve) => {
          window.finishConnect = () => resolve(answer(args));
        });
    });
    await page.fill('#target-id', '42');
    await page.fill('#credential', 'Perm5678abcd');
    await page.click('#btn-connect');
    await main.waitCalls('connect');
    assert.equal(await main.text('#busy'), '连接 设备 42 …');
    for (const busy of ['#btn-connect', '#btn-discover', '#btn-reset-perm', '#btn-refresh-temp']) {
      assert.equal(await page.isDisabled(busy), true, busy);
    }
    await page.press('#target-id', 'Enter');
    await page.evaluate(() => document.getElementById('btn-discover').click());
    await page.evaluate(() => window.finishConnect());
    await eventually(async () => !(await main.visible('#busy')), { what: 'idle' });
    assert.equal((await main.calls('connect')).length, 1);
    assert.equal((await main.calls('discover')).length, 0);
    for (const idle of ['#btn-connect', '#btn-reset-perm', '#btn-refresh-temp']) {
      assert.equal(await page.isDisabled(idle), false, idle);
    }
  });

  test('a dropped session is reported 1500 ms later unless it is live again', async (t) => {
    const main = await openMain(t, { clock: true, storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    await freezeClock(main);
    const { page } = main;
    await page.fill('#target-id', '42');
    await page.click('#btn-connect');
    await eventually(() => main.visible('#session-card'), { what: 'session card' });
    const statusCalls = async () => (await main.calls('status')).length;
    const before = await statusCalls();

    // The host ended the stream: nothing for 1499 ms, then the status is asked and the drop shown.
    await main.app(() => ovShell.__handlers.disconnect());
    await main.emit('gui://closed', { kind: 'bye', reason: '对方关闭了会话' });
    await page.clock.runFor(1499);
    assert.equal(await statusCalls(), before);
    await page.clock.runFor(1);
    await eventually(async () => !(await main.visible('#session-card')), { what: 'card hidden' });
    assert.equal(await statusCalls(), before + 1);
    assert.equal(await main.text('#message'), '被控端结束流：对方关闭了会话');

    // A not-connected status while a new session is live by the time of the check: no message.
    await page.click('#btn-connect');
    await eventually(() => main.visible('#session-card'), { what: 'card again' });
    await page.clock.runFor(6000);
    await main.emit('gui://status', NOT_CONNECTED);
    await page.clock.runFor(1500);
    await eventually(async () => (await statusCalls()) === before + 2, { what: 'second check' });
    assert.equal(await main.visible('#session-card'), true);
    assert.equal(await main.visible('#message'), false);

    // After "断开" the following not-connected status is no drop.
    await page.click('#btn-disconnect');
    await eventually(async () => (await main.text('#message')) === '已断开连接', {
      what: 'hang-up',
    });
    await main.emit('gui://status', NOT_CONNECTED);
    await page.clock.runFor(2000);
    assert.equal(await statusCalls(), before + 2);
    assert.deepEqual(
      (await main.calls())
        .filter((c) => ['hide_viewer', 'disconnect'].includes(c.cmd))
        .slice(-2)
        .map((c) => c.cmd),
      ['hide_viewer', 'disconnect'],
    );
  });

  test('a revoked session forgets the saved token and reports the revocation', async (t) => {
    const main = await openMain(t, {
      clock: true,
      app: { sessions: [{ device_id: 42, mac_short: null, saved_at: '2026-12-14 10:00:00' }] },
    });
    await started(main);
    await freezeClock(main);
    await main.page.fill('#target-id', '42');
    await main.page.click('#btn-connect');
    await eventually(() => main.visible('#session-card'), { what: 'session card' });
    await main.app(() => ovShell.__handlers.disconnect());
    await main.emit('gui://closed', { kind: 'revoked', reason: '密码已重置' });
    await main.waitCalls('forget_session');
    assert.deepEqual(await main.argsOf('forget_session'), [{ device: 42 }]);
    await main.page.clock.runFor(1500);
    await eventually(async () => (await main.text('#message')) === '会话被撤销：密码已重置', {
      what: 'revoked',
    });
    assert.equal(await main.text('#peers .peer-section:nth-child(2) .empty'), '暂无已存免密会话');
  });

  // The application ends a session with gui://closed and, at once, the not-connected
  // gui://status; its own reasons already begin with their prefix.
  test('a lost session is reported once with its reason, past the status that follows', async (t) => {
    const main = await openMain(t, { clock: true, storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    await freezeClock(main);
    const { page } = main;
    const rows = [
      {
        kind: 'error',
        reason: '连接断开：IO 错误: early eof',
        shown: '连接断开：IO 错误: early eof',
      },
      {
        kind: 'revoked',
        reason: '会话被撤销：设备访问码已更新（访问码已更新，请重新验证）',
        shown: '会话被撤销：设备访问码已更新（访问码已更新，请重新验证）',
      },
      { kind: 'bye', reason: '对方关闭了会话', shown: '被控端结束流：对方关闭了会话' },
      { kind: 'error', reason: '', shown: '连接断开：' },
    ];
    await page.fill('#target-id', '42');
    for (const row of rows) {
      const what = `${row.kind} "${row.reason}"`;
      await page.click('#btn-connect');
      await eventually(() => main.visible('#session-card'), { what: `card: ${what}` });
      await main.app(() => ovShell.__handlers.disconnect());
      const identityReads = (await main.calls('local_identity')).length;
      await page.evaluate(
        ([closed, status]) => {
          ovShell.__emit('gui://closed', closed);
          ovShell.__emit('gui://status', status);
        },
        [{ kind: row.kind, reason: row.reason }, NOT_CONNECTED],
      );
      if (row.kind === 'revoked') {
        // Its check is set once the saved token is forgotten and the identity asked for.
        await main.waitCalls('local_identity', identityReads + 1);
      }
      await page.clock.runFor(1500);
      await eventually(async () => !(await main.visible('#session-card')), {
        what: `card hidden: ${what}`,
      });
      assert.equal(await main.text('#message'), row.shown, what);
      assert.equal(await main.visible('#message'), true, what);
    }
  });

  // The message bar hides itself; why the session ended stays said until the next one.
  test('the reason a session ended stays on the page until the next connection', async (t) => {
    const main = await openMain(t, { clock: true, storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    await freezeClock(main);
    const { page } = main;
    assert.equal(await main.visible('#session-end'), false);
    await page.fill('#target-id', '42');
    const rows = [
      {
        kind: 'error',
        reason: '连接断开：IO 错误: early eof',
        title: '连接断开',
        detail: 'IO 错误: early eof',
      },
      { kind: 'bye', reason: '对方关闭了会话', title: '被控端结束流', detail: '对方关闭了会话' },
    ];
    for (const row of rows) {
      await page.click('#btn-connect');
      await eventually(() => main.visible('#session-card'), { what: `card: ${row.kind}` });
      assert.equal(await main.visible('#session-end'), false, 'a live session says no end');
      await main.app(() => ovShell.__handlers.disconnect());
      await page.evaluate(
        ([closed, status]) => {
          ovShell.__emit('gui://closed', closed);
          ovShell.__emit('gui://status', status);
        },
        [{ kind: row.kind, reason: row.reason }, NOT_CONNECTED],
      );
      await page.clock.runFor(1500);
      await eventually(() => main.visible('#session-end'), { what: `end shown: ${row.kind}` });
      await page.clock.runFor(60_000);
      assert.equal(await main.visible('#message'), false, 'the bar has gone');
      assert.equal(await main.visible('#session-end'), true, 'the reason stays');
      assert.equal(await main.text('#session-end-title'), row.title);
      assert.equal(await main.text('#session-end-reason'), row.detail);
      // A status that follows later leaves it.
      await main.emit('gui://status', NOT_CONNECTED);
      await page.clock.runFor(1500);
      assert.equal(await main.visible('#session-end'), true);
      if (row.kind === 'error') await screenshot(page, 'main-session-ended');
    }
    // The next connection, from anywhere (here a status of a session the viewer opened).
    await main.app(() => ovShell.__handlers.connect({ path: 'direct', device: 7, quality: 1 }));
    await main.emit('gui://status', await main.app(() => window.__app.status));
    await eventually(async () => !(await main.visible('#session-end')), { what: 'end cleared' });
    assert.equal(await main.visible('#session-card'), true);
  });

  test('the message bar hides itself 5 s after its last message', async (t) => {
    const main = await openMain(t, { clock: true, storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    await freezeClock(main);
    const { page } = main;
    await page.click('#btn-connect');
    assert.equal(await main.visible('#message'), true);
    assert.equal(
      await page.locator('#message').evaluate((n) => n.classList.contains('info')),
      false,
    );
    await page.clock.runFor(4000);
    await page.click('[data-page="window"]');
    await page.click('#btn-settings-save');
    assert.equal(await main.text('#message'), '设置已保存');
    assert.equal(
      await page.locator('#message').evaluate((n) => n.classList.contains('info')),
      true,
    );
    await page.clock.runFor(4999);
    assert.equal(await main.visible('#message'), true);
    await page.clock.runFor(2);
    assert.equal(await main.visible('#message'), false);
  });

  test('the peer list shows discovered, listed and saved peers as text', async (t) => {
    const hostile = '<img src=x onerror="window.pwned=1">';
    const main = await openMain(t, {
      app: {
        lan: [
          {
            device_id: 5,
            name: hostile,
            addr: '127.0.0.1:43120',
            source: 'lan',
            online: true,
            group: '',
          },
        ],
        gatewayDevices: [
          {
            device_id: 9,
            name: '办公室',
            addr: '',
            source: 'gateway',
            online: false,
            group: '<b>财务</b>',
          },
        ],
        sessions: [{ device_id: 5, mac_short: null, saved_at: '2026-12-14 10:00:00' }],
      },
    });
    await started(main);
    const { page } = main;

    await page.click('#btn-discover');
    assert.equal(
      await main.text('#message'),
      '局域网发现请先填写对方密码（被控端左侧「长久密码」或「临时密码」）',
    );
    assert.equal((await main.calls('discover')).length, 0);
    await page.fill('#credential', ' code with blanks ');
    await page.click('#btn-discover');
    await eventually(async () => (await page.locator('#peers .peer').count()) === 2, {
      what: 'lan rows',
    });
    assert.deepEqual(await main.argsOf('discover'), [
      { port: 43121, waitMs: 2500, credential: ' code with blanks ' },
    ]);
    assert.equal(await page.locator('#peers .peer-name').first().textContent(), hostile);
    assert.equal(await page.locator('#peers img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#peers .peer .tag').first().textContent(), '局域网');
    assert.equal(
      await page.locator('#peers .peer-detail').first().textContent(),
      'ID 5 · 127.0.0.1:43120',
    );
    assert.equal(await page.locator('#peers .peer').nth(1).locator('.tag').textContent(), '免密');

    // The gateway list must not carry the other machine's access code to the gateway.
    await page.click('[data-page="mode"]');
    await page.click('#mode-relay');
    await page.keyboard.press('Escape');
    await page.click('#btn-list');
    await eventually(async () => (await page.locator('#peers .peer.offline').count()) === 1, {
      what: 'gateway rows',
    });
    assert.deepEqual(await main.argsOf('list_gateway_devices'), [{ gateway: RELAY, token: null }]);
    assert.equal(await page.locator('#peers .peer.offline .tag').textContent(), '网关');
    assert.equal(
      await page.locator('#peers .peer.offline .peer-detail').textContent(),
      'ID 9 · <b>财务</b> · 离线',
    );

    // "清除" forgets without connecting; a click on a LAN row connects directly to its address.
    await page.click('#peers .forget');
    await main.waitCalls('forget_session');
    assert.deepEqual(await main.argsOf('forget_session'), [{ device: 5 }]);
    await eventually(async () => (await main.text('#message')) === '已清除设备 5 的免密会话', {
      what: 'forgotten',
    });
    assert.equal((await main.calls('connect')).length, 0);
    await page.click('[data-page="mode"]');
    await page.click('#mode-direct');
    await page.keyboard.press('Escape');
    await page.click('#btn-discover');
    await eventually(async () => (await page.locator('#peers .peer').count()) === 1, {
      what: 'lan again',
    });
    await page.click('#peers .peer');
    await main.waitCalls('connect');
    const [args] = await main.argsOf('connect');
    assert.equal(args.path, 'direct');
    assert.equal(args.addr, '127.0.0.1:43120');
    assert.equal(args.device, 5);
    assert.equal(args.name, hostile);
    await eventually(
      async () => (await page.locator('#peers .peer.active .tag').textContent()) === '当前',
      {
        what: 'live row',
      },
    );
    assert.deepEqual(main.problems, []);
  });

  test('a failing session list shows its error in place of the list', async (t) => {
    const main = await openMain(t);
    await started(main);
    await main.app(() => {
      ovShell.__handlers.list_sessions = () => {
        throw '会话存储读取失败：sessions.json 解析失败';
      };
    });
    await main.page.click('#btn-refresh-peers');
    await eventually(
      async () => (await main.text('#peers')) === '会话存储读取失败：sessions.json 解析失败',
      {
        what: 'error in list',
      },
    );
  });

  test('identity: copy, reset after confirmation, new temporary code, expiry line', async (t) => {
    const expires = Date.UTC(2026, 11, 14, 1, 5) / 1000; // 09:05 in Shanghai
    const main = await openMain(t, {
      permissions: ['clipboard-read', 'clipboard-write'],
      app: {
        identity: {
          display_id: '42-1A2B3C',
          access_code: null,
          temp_access_code: 'Temp1234wxyz',
          temp_expires_at: expires,
          temp_one_shot: false,
        },
      },
    });
    await started(main);
    const { page } = main;
    assert.equal(await main.text('#local-access-code'), '（未保存，请重置）');
    assert.equal(await main.text('#temp-expiry'), '有效至 2026-12-14 09:05');

    await page.click('#btn-copy-id');
    await eventually(async () => (await main.text('#message')) === '已复制本机 ID', {
      what: 'copied',
    });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '42-1A2B3C');

    await page.click('#btn-reset-perm');
    assert.deepEqual(main.dialogs, ['确定重置长久密码？旧长久密码立即失效（临时密码不受影响）。']);
    assert.equal((await main.calls('reset_local_password')).length, 0);
    main.answerDialogs(true);
    await page.click('#btn-reset-perm');
    await main.waitCalls('reset_local_password');
    assert.deepEqual(await main.argsOf('reset_local_password'), [{ password: null }]);
    await eventually(async () => (await main.text('#message')) === '长久密码已更新：NewPerm00000', {
      what: 'reset',
    });
    assert.equal(await main.text('#local-access-code'), 'NewPerm00000');

    await page.click('#btn-refresh-temp');
    await eventually(async () => (await main.text('#message')) === '临时密码已换新：NewTemp00000', {
      what: 'renewed',
    });
    assert.equal(await main.text('#local-temp-code'), 'NewTemp00000');
  });

  test('a code the host renewed on its own shows within seconds; a failed check changes nothing', async (t) => {
    const main = await openMain(t, { clock: true, storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    await freezeClock(main);
    const checks = (await main.calls('local_identity')).length;
    // The one-shot code was used: the host wrote its successor.
    await main.app(() => {
      window.__app.identity = { ...window.__app.identity, temp_access_code: 'Next2345wxyz' };
    });
    assert.equal(await main.text('#local-temp-code'), 'Temp1234wxyz');
    await main.page.clock.runFor(2000);
    await eventually(async () => (await main.text('#local-temp-code')) === 'Next2345wxyz', {
      what: 'the renewed code',
    });
    assert.equal((await main.calls('local_identity')).length, checks + 1);

    await main.app(() => {
      ovShell.__handlers.local_identity = () => {
        throw '本机身份读取失败：坏文件';
      };
    });
    await main.page.clock.runFor(2000);
    await main.waitCalls('local_identity', checks + 2);
    assert.equal(await main.text('#local-temp-code'), 'Next2345wxyz');
    assert.equal(await main.visible('#message'), false);
    assert.deepEqual(main.problems, []);
  });

  test('a one-shot code that cannot be renewed is not offered: the panel says why', async (t) => {
    const reason =
      'host.json 无法写入（cannot create temporary file for /x/host.json: Read-only file system）' +
      '：临时密码用后无法换新，被控端不会接受它';
    const main = await openMain(t, {
      clock: true,
      permissions: ['clipboard-read', 'clipboard-write'],
      storage: { 'ovalink-auto-host': '0' },
    });
    await started(main);
    await freezeClock(main);
    // host.json's folder can no longer be written: the next check says so.
    await main.app((why) => {
      window.__app.identity = { ...window.__app.identity, temp_renew_error: why };
    }, reason);
    await main.page.clock.runFor(2000);
    await eventually(async () => (await main.text('#local-temp-code')) === '（无法换新）', {
      what: 'the code withheld',
    });
    assert.equal(await main.text('#temp-expiry'), reason);
    assert.equal(await main.page.locator('#temp-expiry.stuck').count(), 1);
    await main.page.evaluate(() => navigator.clipboard.writeText('untouched'));
    await main.page.click('#btn-copy-temp');
    assert.equal(await main.page.evaluate(() => navigator.clipboard.readText()), 'untouched');
    assert.equal(await main.visible('#message'), false);

    // The folder can be written again: the next check offers the code.
    await main.app(() => {
      window.__app.identity = { ...window.__app.identity, temp_renew_error: null };
    });
    await main.page.clock.runFor(2000);
    await eventually(async () => (await main.text('#local-temp-code')) === 'Temp1234wxyz', {
      what: 'the code offered again',
    });
    assert.equal(await main.text('#temp-expiry'), '无固定期限（用完即换） · 用完自动换新');
    assert.equal(await main.page.locator('#temp-expiry.stuck').count(), 0);
    assert.deepEqual(main.problems, []);
  });

  test('a refused clipboard shows the value instead; a failed identity shows the error', async (t) => {
    const main = await openMain(t);
    await started(main);
    await main.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: () => Promise.reject(new Error('denied')) },
      });
    });
    await main.page.click('#btn-copy-temp');
    await eventually(async () => (await main.text('#message')) === '临时密码：Temp1234wxyz', {
      what: 'fallback',
    });

    await main.app(() => {
      ovShell.__handlers.refresh_temp_password = () => {
        throw '本机身份不可用';
      };
    });
    await main.page.click('#btn-refresh-temp');
    await eventually(async () => (await main.text('#message')) === '本机身份不可用', {
      what: 'error',
    });
    assert.equal(await main.visible('#busy'), false);
  });

  test('the host page: status looks, control toggle, and only the newest mode change restarts the host', async (t) => {
    const main = await openMain(t, { storage: { 'ovalink-auto-host': '0' } });
    await started(main);
    const { page } = main;
    await page.click('#host-status-chip');
    assert.equal(await page.locator('section[data-page="host"]').isVisible(), true);
    assert.equal(await main.visible('#settings-foot'), true);
    await page.click('#btn-host-start');
    await eventually(async () => (await main.text('#host-status')) === '已开·可控', {
      what: 'started',
    });
    assert.equal(await main.text('#message'), '被控已开启');
    assert.equal(await page.isDisabled('#btn-host-start'), true);
    assert.equal(await page.isDisabled('#btn-host-stop'), false);

    await page.click('#host-mode-view');
    await eventually(async () => (await main.text('#host-status')) === '已开·只看', {
      what: 'view only',
    });
    assert.equal(await main.text('#message'), '已切换为：只转画面');
    assert.equal(await main.text('#host-status-chip'), '只转画面');
    assert.equal(await page.getAttribute('#host-status-chip', 'title'), '被控运行中');
    assert.equal(
      await page.evaluate(() => localStorage.getItem('ovalink-host-allow-control')),
      '0',
    );

    // Three quick mode changes while status queries are pending: only the last restarts.
    await page.evaluate(() => {
      window.pendingStatus = [];
      ovShell.__handlers.local_host_status = () =>
        new Promise((resolve) => window.pendingStatus.push(() => resolve(window.__app.host)));
    });
    const starts = (await main.calls('start_local_host')).length;
    await page.click('[data-page="mode"]');
    await page.click('#mode-relay');
    await page.click('#mode-direct');
    await page.click('#mode-relay');
    await eventually(() => page.evaluate(() => window.pendingStatus.length === 3), {
      what: 'three queries',
    });
    await page.evaluate(() => window.pendingStatus.forEach((answer) => answer()));
    await eventually(async () => (await main.calls('start_local_host')).length === starts + 1, {
      what: 'restart',
    });
    assert.deepEqual((await main.argsOf('start_local_host')).at(-1), {
      gateway: RELAY,
      allowControl: false,
    });

    // The host service: nothing follows a mode change, both buttons are disabled.
    await page.evaluate(() => {
      window.__app.host = {
        mode: 'service',
        running: true,
        allow_control: false,
        detail: '开机服务运行中',
      };
      ovShell.__handlers.local_host_status = () => window.__app.host;
    });
    await page.click('#mode-direct');
    await eventually(async () => (await main.calls('local_host_status')).length >= 4, {
      what: 'query',
    });
    await page.click('[data-page="host"]');
    await eventually(async () => (await main.text('#host-status')) === '开机服务', {
      what: 'service',
    });
    assert.equal(await page.isDisabled('#btn-host-start'), true);
    assert.equal(await page.isDisabled('#btn-host-stop'), true);
    assert.equal(await main.text('#host-status-chip'), '被控·服务');
    assert.equal((await main.calls('start_local_host')).length, starts + 1);
  });

  test('start, stop, and autostart install asking first with the mode gateway', async (t) => {
    const main = await openMain(t, {
      storage: { 'ovalink-connect-mode': 'relay', 'ovalink-auto-host': '0' },
    });
    await started(main);
    const { page } = main;
    await page.click('[data-page="host"]');
    await page.click('#btn-host-start');
    await eventually(async () => (await main.text('#message')) === '被控已开启', {
      what: 'started',
    });
    assert.deepEqual(await main.argsOf('start_local_host'), [
      { gateway: RELAY, allowControl: true },
    ]);
    await page.click('#btn-host-stop');
    await eventually(async () => (await main.text('#host-status')) === '未开启', {
      what: 'stopped',
    });
    assert.equal(await main.text('#message'), '已停止本程序内的被控');
    assert.equal(await page.isDisabled('#btn-host-stop'), true);
    assert.equal(await main.text('#host-status-chip'), '被控未开');
    await page.click('#btn-host-autostart');
    assert.equal((await main.calls('install_host_autostart')).length, 0);
    main.answerDialogs(true);
    await page.click('#btn-host-autostart');
    await eventually(async () => (await main.text('#message')) === '已安装开机自启', {
      what: 'installed',
    });
    assert.deepEqual(await main.argsOf('install_host_autostart'), [{ gateway: RELAY }]);
    assert.deepEqual(main.dialogs, [
      '将安装开机自启服务，并注册到网关（需管理员授权）。确定继续？',
      '将安装开机自启服务，并注册到网关（需管理员授权）。确定继续？',
    ]);
    await page.click('#btn-host-unautostart');
    await eventually(async () => (await main.calls('uninstall_host_autostart')).length === 1, {
      what: 'uninstall',
    });
    assert.equal(main.dialogs.at(-1), '取消开机自启并卸载服务？需管理员确认。');
  });

  test('settings are kept only on save; another settings page restores them', async (t) => {
    const main = await openMain(t);
    await started(main);
    const { page } = main;
    await page.click('[data-page="host"]');
    await page.uncheck('#opt-auto-host');
    await page.click('[data-page="window"]');
    await page.click('[data-page="host"]');
    assert.equal(await page.isChecked('#opt-auto-host'), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('ovalink-auto-host')), null);

    await page.uncheck('#opt-auto-host');
    await page.click('[data-page="window"]');
    await page.check('#opt-close-quit');
    await page.click('[data-page="update"]');
    await eventually(async () => (await main.text('#dist-mode')) === '当前 便携包 · 版本 0.2.0', {
      what: 'dist',
    });
    assert.equal(await main.text('#about-version'), 'Vantorra 0.2.0 · Kolvex科技 · 便携包');
    await page.uncheck('#opt-auto-update');
    // The window page was left without saving: back to "tray".
    await page.click('[data-page="window"]');
    assert.equal(await page.isChecked('#opt-close-tray'), true);
    await page.check('#opt-close-quit');
    await page.click('[data-page="host"]');
    await page.uncheck('#opt-auto-host');
    await page.evaluate(() =>
      localStorage.setItem('ovalink-update-url', 'https://elsewhere.invalid'),
    );
    await page.click('#btn-settings-save');
    assert.equal(await main.text('#message'), '设置已保存');
    const stored = await main.storage();
    assert.equal(stored['ovalink-auto-host'], '0');
    assert.equal(stored['ovalink-close-behavior'], 'tray');
    assert.equal(stored['ovalink-auto-update'], '1');
    assert.equal(stored['ovalink-update-url'], undefined);
    assert.equal(await page.inputValue('#opt-default-gateway'), RELAY);
    await page.keyboard.press('Escape');
    assert.equal(await main.visible('#settings-foot'), false);
    assert.equal(await page.getAttribute('[data-page="connect"]', 'aria-current'), 'page');
  });

  test('the silent update check shows the banner; updating asks and sends the mode', async (t) => {
    const main = await openMain(t, {
      storage: { 'ovalink-auto-host': '0' },
      app: {
        offer: {
          current: '0.2.0',
          latest: '0.3.0',
          newer: true,
          notes: '修复若干问题',
          kind: 'portable',
          msi: 'https://dl.invalid/o.msi',
        },
      },
    });
    await started(main);
    const { page } = main;
    await eventually(() => main.visible('#update-banner'), { what: 'banner' });
    assert.equal(await main.text('#update-banner-text'), '发现新版本 0.3.0');
    assert.equal(await main.text('#update-status'), '发现 0.3.0。修复若干问题');
    assert.equal(await main.visible('#message'), false);

    main.answerDialogs(true);
    await page.click('#btn-update-now');
    await eventually(async () => (await main.text('#message')) === '正在下载新版本，程序即将退出', {
      what: 'update',
    });
    assert.deepEqual(await main.argsOf('apply_update'), [{ url: null, mode: 'update' }]);
    assert.deepEqual(main.dialogs, ['将下载并安装新版本，当前程序会退出。确定继续？']);
    await page.click('#btn-update-later');
    assert.equal(await main.visible('#update-banner'), false);

    // Up to date, portable, with an installer on offer: "安装到本机" only.
    await page.evaluate(() => {
      window.__app.offer = {
        current: '0.3.0',
        latest: '0.3.0',
        newer: false,
        notes: '',
        kind: 'portable',
        msi: 'https://dl.invalid/o.msi',
      };
    });
    await page.click('[data-page="update"]');
    await page.click('#btn-check-update');
    await eventually(async () => (await main.text('#update-status')) === '已是最新版本 0.3.0', {
      what: 'up to date',
    });
    assert.equal(await main.visible('#btn-apply-update'), false);
    assert.equal(await main.visible('#btn-install-local'), true);
    await page.click('#btn-install-local');
    await eventually(async () => (await main.calls('apply_update')).length === 2, {
      what: 'install',
    });
    assert.deepEqual((await main.argsOf('apply_update'))[1], { url: null, mode: 'install' });

    await page.evaluate(() => {
      window.__app.offer = { ...window.__app.offer, kind: 'installed' };
    });
    await page.click('#btn-check-update');
    await eventually(async () => !(await main.visible('#btn-install-local')), {
      what: 'installed copy',
    });

    await page.evaluate(() => {
      ovShell.__handlers.check_update = () => {
        throw '更新检查失败：连接被拒';
      };
    });
    await page.click('#btn-check-update');
    await eventually(async () => (await main.text('#update-status')) === '更新检查失败：连接被拒', {
      what: 'error',
    });
    assert.equal(await main.text('#message'), '更新检查失败：连接被拒');
  });

  test('a viewer-only launch hides the home parts and neither hosts nor checks for updates', async (t) => {
    const main = await openMain(t, {
      storage: { 'ovalink-close-behavior': 'tray' },
      app: { flags: { viewerOnly: true, autoConnect: true, name: '财务室电脑' } },
    });
    await started(main);
    await main.waitCalls('set_close_behavior', 2);
    assert.deepEqual(await main.argsOf('set_close_behavior'), [
      { behavior: 'tray' },
      { behavior: 'quit' },
    ]);
    assert.equal(await main.page.title(), '财务室电脑');
    assert.equal(await main.visible('.topbar'), false);
    assert.equal(await main.visible('#btn-connect'), false);
    assert.equal(
      await main.page.evaluate(() => localStorage.getItem('ovalink-close-behavior')),
      'tray',
    );
    const cmds = (await main.calls()).map((c) => c.cmd);
    for (const cmd of ['set_host_control_mode', 'start_local_host', 'check_update']) {
      assert.ok(!cmds.includes(cmd), cmd);
    }
  });

  test('the last target pre-fills the bar; a live session shows at start', async (t) => {
    const main = await openMain(t, {
      app: {
        lastTarget: {
          path: 'gateway',
          addr: null,
          gateway: 'old.invalid:1',
          device: 77,
          name: '设备 77',
          fp: null,
        },
        status: {
          connected: true,
          device: 77,
          name: '仓库',
          path: 'P2 网关桥接',
          session_id: 3,
          quality: 2,
          quality_label: '高清',
        },
      },
    });
    await started(main);
    await eventually(async () => (await main.text('#mode-badge')) === '中继', { what: 'relay' });
    assert.equal(await main.page.inputValue('#target-id'), '77');
    await eventually(() => main.visible('#session-card'), { what: 'card' });
    assert.equal(await main.text('#session-title'), '正在看 仓库');
    assert.equal(await main.text('#session-sub'), 'P2 网关桥接 · 高清 · 画面在单独的窗口');
    await main.page.click('#btn-show-viewer');
    await main.waitCalls('show_viewer');
    await main.page.click('#btn-to-ball');
    await main.waitCalls('minimize_to_ball');
    // A live session's device is disconnected before the next connect, which asks quality 2.
    await main.page.click('#btn-connect');
    await main.waitCalls('connect');
    assert.equal((await main.argsOf('connect'))[0].quality, 2);
    assert.equal((await main.argsOf('connect'))[0].gateway, RELAY);
  });

  test('error log lines reach the message bar; others only the console', async (t) => {
    const main = await openMain(t);
    await started(main);
    const logged = [];
    main.page.on('console', (msg) => logged.push(msg.text()));
    await main.emit('gui://log', { level: 'warn', msg: '帧率下降', ts: '1' });
    await main.emit('gui://log', { level: 'error', msg: '网关不可达', ts: '2' });
    await main.emit('gui://log', { level: 'error', msg: '', ts: '3' });
    assert.equal(await main.text('#message'), '网关不可达');
    await eventually(() => logged.some((line) => line === '[ovalink] 帧率下降'), {
      what: 'console line',
    });
  });

  test('the page policy refuses inline script and other origins', async (t) => {
    const main = await openMain(t);
    await started(main);
    const outcome = await main.page.evaluate(async () => {
      const refused = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        refused.push(e.violatedDirective),
      );
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true;';
      document.body.append(inline);
      const outside = document.createElement('script');
      outside.src = 'http://127.0.0.2:9/x.js';
      document.body.append(outside);
      const button = document.createElement('button');
      button.setAttribute('onclick', 'window.handlerRan = true');
      document.body.append(button);
      button.click();
      await new Promise((resolve) => setTimeout(resolve, 100));
      return { refused, inline: window.inlineRan, handler: window.handlerRan };
    });
    assert.equal(outcome.inline, undefined);
    assert.equal(outcome.handler, undefined);
    assert.ok(
      outcome.refused.filter((d) => d.startsWith('script-src')).length >= 3,
      outcome.refused,
    );
  });

  test('screenshots of the connect and host pages', async (t) => {
    const main = await openMain(t, {
      app: {
        sessions: [{ device_id: 42, mac_short: null, saved_at: '2026-12-14 10:00:00' }],
        lan: [
          {
            device_id: 42,
            name: '设计部-工作站',
            addr: '127.0.0.1:43120',
            source: 'lan',
            online: true,
            group: '',
          },
          {
            device_id: 8,
            name: '会议室',
            addr: '127.0.0.1:43122',
            source: 'lan',
            online: true,
            group: '',
          },
        ],
      },
    });
    await started(main);
    const { page } = main;
    await page.fill('#credential', 'Perm5678abcd');
    await page.click('#btn-discover');
    await eventually(async () => (await page.locator('#peers .peer').count()) === 3, {
      what: 'rows',
    });
    await page.click('#peers .peer');
    await eventually(() => main.visible('#session-card'), { what: 'session' });
    const file = await screenshot(page, 'main-connect');
    await page.click('[data-page="host"]');
    await eventually(async () => (await main.text('#host-status')) === '已开·可控', {
      what: 'host',
    });
    await screenshot(page, 'main-host');
    assert.ok(file.endsWith('main-connect.png'));
    assert.deepEqual(main.problems, []);
  });
});
