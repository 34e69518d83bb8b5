// Sequential invoke round trips, timed in the page; then channel messages of a preview
// picture's size, timed from the first to the last received.
const shell = window.ovShell;
const rounds = 2000;
const times = [];
for (let i = 0; i < 100; i++) await shell.invoke('echo', { i });
const begin = performance.now();
for (let i = 0; i < rounds; i++) {
  const start = performance.now();
  await shell.invoke('echo', { i, text: 'round trip' });
  times.push(performance.now() - start);
}
const total = performance.now() - begin;
const channel = new shell.Channel();
let received = 0;
let bytes = 0;
let first = 0;
let last = 0;
channel.onmessage = (data) => {
  last = performance.now();
  if (received === 0) first = last;
  received++;
  bytes += data.length;
};
await shell.listen('finish', () => {
  shell.invoke('done', { times, total, channel: { received, bytes, ms: last - first } });
});
await shell.invoke('open_channel', { channel });
