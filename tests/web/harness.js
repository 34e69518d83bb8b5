// Shared pieces of the page tests: a static server for the web folder on 127.0.0.1, headless
// Debian Chromium driven by playwright-core, and pages opened with the test bridge in place.
import { before, after } from 'node:test';
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// CTest installs the modules once in the build folder and names it in OV_WEB_NODE_MODULES;
// a developer running `npm ci && npm test` here uses tests/web/node_modules.
const requireFrom = createRequire(
  process.env.OV_WEB_NODE_MODULES
    ? path.join(path.resolve(process.env.OV_WEB_NODE_MODULES), 'resolve-from-here.js')
    : import.meta.url,
);
const { chromium } = requireFrom('playwright-core');

export const webRoot = path.resolve(
  process.env.OV_WEB_ROOT ?? path.join(here, '../../apps/ovalink/desktop/web'),
);
export const artifactDir = path.resolve(
  process.env.OV_WEB_ARTIFACTS ?? path.join(here, '../../build/web-artifacts'),
);
const chromiumPath = process.env.OV_CHROMIUM ?? '/usr/bin/chromium';
const fakeShellPath = path.join(here, 'fake_shell.js');
const testPagesRoot = path.join(here, 'pages');

const mimeTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

// Serves `root` read-only; anything outside it, or of a type the pages do not use, is a 404.
export async function startServer(root = webRoot) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let relative;
    try {
      relative = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    let base = root;
    // Pages that exist only for the tests (a bare host page for the bridge module).
    if (relative.startsWith('/__test/')) {
      base = testPagesRoot;
      relative = relative.slice('/__test'.length);
    }
    const file = path.resolve(base, '.' + relative);
    const type = mimeTypes[path.extname(file)];
    if (!file.startsWith(base + path.sep) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Tests run as root on CI; Chromium's sandbox refuses root.
    args: ['--no-sandbox', '--lang=zh-CN'],
  });
}

// One fresh browser context (own localStorage) per page. `options`:
//   label      the window label the bridge reports ('main' by default)
//   storage    localStorage entries present before the page's scripts run
//   setup      a function run in the page before its scripts, after the bridge exists:
//              fill `ovShell.__handlers` here; receives `setupArg`
//   clock      true: install Playwright's fake clock before loading (drive it with page.clock)
//   viewport   {width, height}; the main window's size by default
//   permissions  browser permissions to grant (e.g. clipboard-read, clipboard-write)
export async function openPage(browser, server, file, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1180, height: 720 },
    locale: 'zh-CN',
    timezoneId: options.timezoneId ?? 'Asia/Shanghai',
    permissions: options.permissions ?? [],
  });
  const page = await context.newPage();
  const problems = [];
  // confirm() and friends: every question is recorded and answered with `dialogAnswer`.
  const dialogs = [];
  let dialogAnswer = false;
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    return dialogAnswer ? dialog.accept() : dialog.dismiss();
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  await page.addInitScript((label) => {
    window.__ovTestWindowLabel = label;
  }, options.label ?? 'main');
  await page.addInitScript({ path: fakeShellPath });
  if (options.storage) {
    await page.addInitScript((entries) => {
      // Only on the first load: a reload must see what the page itself stored.
      if (sessionStorage.getItem('__ovTestSeeded')) return;
      sessionStorage.setItem('__ovTestSeeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.setup) await page.addInitScript(options.setup, options.setupArg);
  if (options.clock) await page.clock.install();
  await page.goto(`${server.origin}/${file}`);
  return {
    page,
    problems,
    dialogs,
    answerDialogs: (accept) => {
      dialogAnswer = accept;
    },
    calls: (cmd) =>
      page.evaluate((name) => ovShell.__calls.filter((c) => !name || c.cmd === name), cmd ?? null),
    emit: (event, payload) => page.evaluate(([e, p]) => ovShell.__emit(e, p), [event, payload]),
    close: () => context.close(),
  };
}

// Waits until `probe` (async) returns a truthy value, or fails after `timeoutMs`.
export async function eventually(probe, { timeoutMs = 15000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function screenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  const file = path.join(artifactDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// One server and one browser for a spec file, started before its first test and closed after
// its last. The returned object's `server` and `browser` are set once started.
export function sharedBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
