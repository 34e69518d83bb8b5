// The pages' bridge module against the test bridge: answers, plain-text rejections,
// events, channels and the window object pass through unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage } from './harness.js';

const shared = sharedBrowser();

async function withBridge(fn, options = {}) {
  const opened = await openPage(shared.browser, shared.server, '__test/blank.html', options);
  try {
    return await fn(opened);
  } finally {
    await opened.close();
  }
}

test('invoke resolves with the answer and rejects with the plain error text', () =>
  withBridge(async ({ page, calls }) => {
    const outcome = await page.evaluate(async () => {
      const bridge = await import('/bridge.js');
      ovShell.__handlers.echo = (args) => ({ got: args });
      ovShell.__handlers.refuse = () => {
        throw '参数错误';
      };
      ovShell.__handlers.later = () => new Promise((resolve) => setTimeout(() => resolve(7), 10));
      const echoed = await bridge.invoke('echo', { a: 1, name: '<b>x</b>' });
      const refused = await bridge.invoke('refuse', {}).catch((e) => ({ rejected: e }));
      const later = await bridge.invoke('later');
      const unknown = await bridge.invoke('nothing').catch((e) => typeof e);
      return { echoed, refused, later, unknown };
    });
    assert.deepEqual(outcome.echoed, { got: { a: 1, name: '<b>x</b>' } });
    assert.deepEqual(outcome.refused, { rejected: '参数错误' });
    assert.equal(outcome.later, 7);
    assert.equal(outcome.unknown, 'string');
    assert.deepEqual(
      (await calls()).map((c) => [c.cmd, c.args]),
      [
        ['echo', { a: 1, name: '<b>x</b>' }],
        ['refuse', {}],
        ['later', {}],
        ['nothing', {}],
      ],
    );
  }));

test('listen delivers {event, payload} until unlistened', () =>
  withBridge(async ({ page, emit }) => {
    await page.evaluate(async () => {
      const bridge = await import('/bridge.js');
      window.seen = [];
      window.stop = await bridge.listen('status', (m) => window.seen.push(m));
    });
    await emit('status', { state: 'connected' });
    await page.evaluate(() => window.stop());
    await emit('status', { state: 'idle' });
    assert.deepEqual(await page.evaluate(() => window.seen), [
      { event: 'status', payload: { state: 'connected' } },
    ]);
  }));

test('a channel travels as its handle and receives bytes', () =>
  withBridge(async ({ page, calls }) => {
    const received = await page.evaluate(async () => {
      const bridge = await import('/bridge.js');
      ovShell.__handlers.start_stream = () => null;
      const channel = new bridge.Channel();
      const got = [];
      channel.onmessage = (bytes) => got.push([bytes.constructor.name, [...bytes]]);
      await bridge.invoke('start_stream', { onFrame: channel });
      ovShell.__channels[0].__push([1, 2, 255]);
      return got;
    });
    assert.deepEqual(received, [['Uint8Array', [1, 2, 255]]]);
    assert.deepEqual((await calls('start_stream'))[0].args, { onFrame: { __ovChannel: 1 } });
  }));

test('the current window reports its label and forwards fullscreen', () =>
  withBridge(
    async ({ page, calls }) => {
      const label = await page.evaluate(async () => {
        const bridge = await import('/bridge.js');
        await bridge.currentWindow().setFullscreen(true);
        return bridge.currentWindow().label;
      });
      assert.equal(label, 'viewer');
      assert.deepEqual((await calls('__setFullscreen'))[0].args, { fullscreen: true });
    },
    { label: 'viewer' },
  ));
