// The viewer's document dialog against the test bridge: the host inbox listed as text,
// sizes, pulls of the listed name, sending, failures, closing, and transfer progress.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, screenshot } from './harness.js';
import { useViewerBrowser, withViewer, HOSTILE } from './viewer_fixture.js';

useViewerBrowser();

// Each test has its own browser context: they run side by side.
describe('viewer document dialog', { concurrency: 4 }, () => {
  const DOCS = {
    dir: 'C:\\Users\\Public\\Documents\\<b>ovalink</b>',
    entries: [
      { name: HOSTILE, size: 1536 },
      { name: 'a.txt', size: 1023 },
      { name: 'b.bin', size: 1024 },
      { name: 'c.iso', size: 1073741824 },
      { name: 'd.zip', size: 5 * 1024 * 1024 + 512 * 1024 },
      { name: 'e', size: 'x' },
    ],
  };

  test('the document dialog lists the host inbox as text, sizes in B/KB/MB/GB, and pulls the listed name', () =>
    withViewer(
      async ({ page, connect, calls, text, hidden }) => {
        await connect();
        await page.locator('#btn-docs').click();
        await eventually(async () => (await calls('list_remote_docs')).length === 1);
        assert.equal(await hidden('#docs-mask'), false);
        assert.equal(await page.locator('#docs-mask').getAttribute('aria-hidden'), 'false');
        assert.equal(await text('#docs-title'), '文档传输');
        assert.equal(
          await text('.docs-note'),
          '只在当前会话里收发文件，不开放任意磁盘路径。发送后的文件出现在对方公共文档目录；下载保存到本机文档目录。',
        );
        assert.equal(await text('#local-doc-dir'), '本机收件箱：/home/u/Documents/ovalink');
        await eventually(async () => (await page.locator('#remote-docs .doc-row').count()) === 6);
        assert.equal(await text('#remote-doc-dir'), `对方收件箱：${DOCS.dir}`);
        const rows = await page.$$eval('#remote-docs .doc-row', (items) =>
          items.map((row) => [
            row.querySelector('.doc-name').textContent,
            row.querySelector('.doc-name').title,
            row.querySelector('.doc-size').textContent,
            row.querySelector('button').textContent,
          ]),
        );
        assert.deepEqual(rows, [
          [HOSTILE, HOSTILE, '1.5 KB', '下载'],
          ['a.txt', 'a.txt', '1023 B', '下载'],
          ['b.bin', 'b.bin', '1.0 KB', '下载'],
          ['c.iso', 'c.iso', '1.00 GB', '下载'],
          ['d.zip', 'd.zip', '5.5 MB', '下载'],
          ['e', 'e', '0 B', '下载'],
        ]);
        assert.equal(await page.locator('#remote-docs img, #docs-mask b').count(), 0);
        await screenshot(page, 'viewer-documents');
        await page.locator('#remote-docs .doc-row').first().locator('button').click();
        await eventually(async () => (await text('#file-status')).startsWith('已保存：'));
        assert.deepEqual((await calls('pull_remote_doc'))[0].args, { name: HOSTILE });
        assert.equal(await text('#file-status'), '已保存：/home/u/Documents/ovalink/报告 (2).pdf');
      },
      {
        answers: {
          list_remote_docs: DOCS,
          pull_remote_doc: {
            cancelled: false,
            name: '报告 (2).pdf',
            path: '/home/u/Documents/ovalink/报告 (2).pdf',
          },
        },
      },
    ));

  test('the document dialog: empty inbox, missing folder, failures as text, and every way to close it', () =>
    withViewer(
      async ({ page, connect, calls, text, hidden, emit }) => {
        await connect();
        await page.locator('#btn-docs').click();
        await eventually(async () => (await text('#remote-docs')) === '对方收件箱是空的');
        assert.equal(await text('#remote-doc-dir'), '对方收件箱：—');
        assert.equal(
          await text('#local-doc-dir'),
          `本机收件箱不可用：无法创建本机收件箱：${HOSTILE}`,
        );
        await page.evaluate((hostile) => {
          ovShell.__handlers.list_remote_docs = () => {
            throw hostile;
          };
        }, HOSTILE);
        await page.locator('#btn-refresh-docs').click();
        await eventually(async () => (await text('#remote-docs')) === HOSTILE);
        assert.equal(await page.locator('#remote-docs img').count(), 0);
        await page.locator('#btn-open-local-docs').click();
        await eventually(async () => (await text('#message')) === '无法打开文件夹：no explorer');
        for (const close of [
          () => page.locator('#btn-docs-close').click(),
          () => page.mouse.click(5, 400), // the dark background
          () => page.keyboard.press('Escape'),
          () => emit('gui://closed', { kind: 'bye', reason: '' }),
        ]) {
          if (await hidden('#docs-mask')) {
            await connect();
            await page.locator('#btn-docs').click();
          }
          assert.equal(await hidden('#docs-mask'), false);
          await close();
          assert.equal(await hidden('#docs-mask'), true);
          assert.equal(await page.locator('#docs-mask').getAttribute('aria-hidden'), 'true');
        }
        assert.ok((await calls('local_doc_dir')).length >= 4);
      },
      {
        answers: { list_remote_docs: { dir: '', entries: [] } },
        errors: {
          local_doc_dir: `无法创建本机收件箱：${HOSTILE}`,
          open_local_doc_dir: '无法打开文件夹：no explorer',
        },
      },
    ));

  test('sending a document: cancel clears the line, success refreshes the list, failure shows twice', () =>
    withViewer(async ({ page, connect, calls, text }) => {
      await connect();
      await page.locator('#btn-docs').click();
      await eventually(async () => (await calls('list_remote_docs')).length === 1);
      await page.evaluate(() => {
        ovShell.__handlers.send_document = () => ({ cancelled: true, name: '', path: '' });
      });
      await page.locator('#btn-send-doc').click();
      await eventually(async () => (await calls('send_document')).length === 1);
      assert.equal(await text('#file-status'), '');
      assert.equal((await calls('list_remote_docs')).length, 1);
      await page.evaluate(() => {
        ovShell.__handlers.send_document = () => ({ cancelled: false, name: 'a.txt', path: '' });
      });
      await page.locator('#btn-send-doc').click();
      await eventually(async () => (await calls('list_remote_docs')).length === 2);
      await page.evaluate(() => {
        ovShell.__handlers.send_document = () => {
          throw '已有文档正在传输';
        };
      });
      await page.locator('#btn-send-doc').click();
      await eventually(async () => (await text('#file-status')) === '已有文档正在传输');
      assert.equal(await text('#message'), '已有文档正在传输');
    }));

  test('transfer progress from gui://file: percentages, unknown totals, done and error lines', () =>
    withViewer(async ({ page, connect, emit, text }) => {
      await connect();
      await page.locator('#btn-docs').click();
      const file = (phase, direction, name, transferred, total, message = '') => ({
        phase,
        direction,
        name,
        transferred,
        total,
        message,
      });
      const cases = [
        [file('progress', 'push', 'a.txt', 0, 1000), '发送 a.txt 0%'],
        [file('progress', 'push', 'a.txt', 333, 1000), '发送 a.txt 33%'],
        [file('progress', 'pull', HOSTILE, 0, 0), `下载 ${HOSTILE}…`],
        [file('progress', 'pull', 'b', 1500, 1000), '下载 b 100%'],
        [
          file('done', 'push', 'a (2).txt', 1000, 1000, '已保存到对方收件箱'),
          'a (2).txt：已保存到对方收件箱',
        ],
        [file('done', 'pull', 'b', 5, 5), 'b 完成'],
        [file('error', 'pull', 'b', 0, 0, '对方响应超时'), '对方响应超时'],
        [file('error', 'push', 'b', 0, 0), '传输失败'],
      ];
      for (const [payload, expected] of cases) {
        await emit('gui://file', payload);
        assert.equal(await text('#file-status'), expected, JSON.stringify(payload));
      }
      assert.equal(await page.locator('#file-status img').count(), 0);
    }));

  // The host refuses an offer: its reason arrives as the transfer's error event and as the
  // command's failure, and is shown in the failure colour; the next transfer's lines are not.
  test('a refused push shows in the failure colour, progress and success in the usual one', () =>
    withViewer(async ({ page, connect, emit, text }) => {
      await connect();
      await page.locator('#btn-docs').click();
      const colour = () =>
        page.locator('#file-status').evaluate((node) => getComputedStyle(node).color);
      const USUAL = 'rgb(26, 163, 173)';
      const FAILURE = 'rgb(224, 86, 79)';
      const REFUSED = '收件箱磁盘已满：剩余 1MB，需要 19MB（含 16MB 余量）';
      const file = (phase, transferred, message = '') => ({
        phase,
        direction: 'push',
        name: 'big.iso',
        transferred,
        total: 19 * 1024 * 1024,
        message,
      });
      await page.evaluate((reason) => {
        ovShell.__handlers.send_document = async () => {
          ovShell.__emit('gui://file', {
            phase: 'progress',
            direction: 'push',
            name: 'big.iso',
            transferred: 0,
            total: 19 * 1024 * 1024,
            message: '',
          });
          ovShell.__emit('gui://file', {
            phase: 'error',
            direction: 'push',
            name: 'big.iso',
            transferred: 0,
            total: 19 * 1024 * 1024,
            message: reason,
          });
          throw reason;
        };
      }, REFUSED);
      await page.locator('#btn-send-doc').click();
      await eventually(async () => (await text('#message')) === REFUSED, { what: 'refusal' });
      assert.equal(await text('#file-status'), REFUSED);
      assert.equal(await colour(), FAILURE);
      await screenshot(page, 'viewer-documents-push-refused');
      // Only the refusal event, as a refusal that comes after the command answered.
      await emit('gui://file', file('progress', 0));
      assert.equal(await colour(), USUAL);
      await emit('gui://file', file('error', 0, REFUSED));
      assert.equal(await colour(), FAILURE);
      await emit('gui://file', file('progress', 1024));
      assert.equal(await text('#file-status'), '发送 big.iso 0%');
      assert.equal(await colour(), USUAL);
      await emit('gui://file', file('done', 19 * 1024 * 1024, '已保存到对方收件箱'));
      assert.equal(await colour(), USUAL);
    }));
});
