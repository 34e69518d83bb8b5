// Test pictures made in the page under test (loaded with `import('/__test/pictures.js')`):
// real JPEGs from the browser's own encoder and the viewer's channel message around them.

export const BAR_COLOURS = [
  [255, 255, 255],
  [255, 255, 0],
  [0, 255, 255],
  [0, 255, 0],
  [255, 0, 255],
  [255, 0, 0],
  [0, 0, 255],
  [0, 0, 0],
];

// A w × h JPEG of vertical colour bars (`colours`, left to right).
export async function barsJpeg(w, h, colours = BAR_COLOURS) {
  const canvas = new OffscreenCanvas(w, h);
  const g = canvas.getContext('2d');
  const barWidth = w / colours.length;
  colours.forEach(([r, gr, b], i) => {
    g.fillStyle = `rgb(${r}, ${gr}, ${b})`;
    g.fillRect(Math.round(i * barWidth), 0, Math.ceil(barWidth), h);
  });
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
  return new Uint8Array(await blob.arrayBuffer());
}

// The frame channel's message: u32 LE width, u32 LE height, JPEG.
export function frameMessage(w, h, jpeg) {
  const message = new Uint8Array(8 + jpeg.length);
  const view = new DataView(message.buffer);
  view.setUint32(0, w, true);
  view.setUint32(4, h, true);
  message.set(jpeg, 8);
  return message;
}

export function base64(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}
