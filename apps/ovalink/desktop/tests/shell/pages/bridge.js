// Drives the bridge from a page of ours: every window reports in, answers the "ping" event,
// and the main window runs the round trips and receives channel bytes.
const shell = window.ovShell;
const label = shell.window.label;

await shell.listen('ping', (e) => {
  shell.invoke('pong', { label, event: e.event, payload: e.payload });
});
const unlisten = await shell.listen('ping', () => shell.invoke('pong', { label, unlistened: true }));
unlisten();

if (label === 'main') {
  const echoed = await shell.invoke('echo', { text: '你好 "\u2028"', n: 42, nested: { list: [1, 2] } });
  const later = await shell.invoke('echo_later', { n: 7 });
  let rejected = null;
  try { await shell.invoke('fail', {}); } catch (e) { rejected = e; }
  let unknown = null;
  try { await shell.invoke('no_such_command'); } catch (e) { unknown = e; }
  const channel = new shell.Channel();
  channel.onmessage = (bytes) => {
    shell.invoke('bytes', { typed: bytes instanceof Uint8Array, bytes: Array.from(bytes) });
    // The sender hears this once the promise settles.
    return new Promise((resolve) => setTimeout(() => resolve({ length: bytes.length }), 20));
  };
  const fullscreen = await shell.window.setFullscreen(false);
  // Our windows show our pages only: leaving for another origin is refused.
  location.assign('about:blank');
  await new Promise((resolve) => setTimeout(resolve, 200));
  await shell.invoke('report', {
    echoed, later, rejected, unknown, fullscreen,
    inlineRan: window.inlineRan === true,
    hidden: document.hidden,
    href: location.href,
  });
  await shell.invoke('open_channel', { channel });
}
await shell.invoke('ready', { label, hidden: document.hidden });
