// Remote pictures: the channel message and the frame event turned into JPEG bytes, and the
// painter that decodes one picture at a time onto the canvas, the newest waiting one next.

// One channel message: u32 LE width, u32 LE height, then the JPEG. The shell hands a
// Uint8Array; an ArrayBuffer or a plain array of byte values is taken as well. Null for
// anything shorter than the two sizes.
export function parseFrameMessage(data) {
  let bytes;
  if (data instanceof Uint8Array) {
    bytes = data;
  } else if (data instanceof ArrayBuffer) {
    bytes = new Uint8Array(data);
  } else if (ArrayBuffer.isView(data)) {
    bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  } else if (Array.isArray(data)) {
    bytes = Uint8Array.from(data);
  } else {
    return null;
  }
  if (bytes.length < 8) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    w: view.getUint32(0, true),
    h: view.getUint32(4, true),
    jpeg: bytes.subarray(8),
  };
}

// Standard Base64 (with padding) to bytes; throws on text that is not Base64.
export function base64Bytes(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The page's clock as milliseconds of the Unix epoch, finer than Date.now(): the shell
// compares these instants with its own.
const epochNow = () => performance.timeOrigin + performance.now();

// Draws pictures onto `canvas`. While one decodes, a newer arrival waits as the only
// pending picture (replacing an older pending one), so a slow decoder shows the newest
// picture next rather than working through a backlog. `onDrawn({w, h})` runs after each
// drawn picture; a picture that fails to decode is skipped.
export class FramePainter {
  constructor(canvas, onDrawn) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d', { alpha: false });
    this.onDrawn = onDrawn;
    this.generation = 0; // number of the newest picture started
    this.decoding = false;
    this.pending = null;
  }

  // `picture`: {jpeg: Uint8Array, w, h}; a zero size means the JPEG's own size. Resolves
  // once the picture is drawn, {drawn: true, got, decoded, painted} (epoch milliseconds: when
  // it came, was decoded and was drawn), or left out, {drawn: false}.
  submit(picture) {
    return new Promise((resolve) => {
      const entry = { picture, resolve, got: epochNow() };
      if (this.decoding) {
        if (this.pending) this.pending.resolve({ drawn: false });
        this.pending = entry;
        return;
      }
      this.decode(entry);
    });
  }

  // Forgets the waiting picture and makes a decode under way draw nothing.
  reset() {
    this.generation += 1;
    if (this.pending) this.pending.resolve({ drawn: false });
    this.pending = null;
  }

  async decode(entry) {
    this.decoding = true;
    this.generation += 1;
    const generation = this.generation;
    const { picture } = entry;
    let outcome = { drawn: false };
    try {
      const bitmap = await createImageBitmap(new Blob([picture.jpeg], { type: 'image/jpeg' }));
      const decoded = epochNow();
      try {
        if (generation === this.generation) {
          this.draw(bitmap, picture);
          outcome = { drawn: true, got: entry.got, decoded, painted: epochNow() };
        }
      } finally {
        bitmap.close();
      }
    } catch (err) {
      console.debug('画面解码失败', err);
    }
    entry.resolve(outcome);
    this.decoding = false;
    const next = this.pending;
    this.pending = null;
    if (next) this.decode(next);
  }

  draw(bitmap, picture) {
    const w = picture.w || bitmap.width;
    const h = picture.h || bitmap.height;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    this.context.drawImage(bitmap, 0, 0);
    this.onDrawn({ w, h });
  }
}
