// Watches the mirror page from outside its own code: an init script that runs
// before the page's scripts wraps VideoDecoder and the 2-D drawImage, so a
// test or the benchmark sees when each frame left the decoder and when it was
// drawn on the page's canvas. The page uses the live feed's time stamp (the
// moment the program sent the frame, Unix microseconds) as the frame's
// timestamp, so both are latencies from the send.

/** Init script: fills window.__probe with
 *  out:   [when (ms since the epoch), send -> decoder output (ms), the frame's
 *         time stamp (µs)] per frame,
 *  drawn: [when, send -> drawn (ms), time stamp] per frame drawn on a canvas
 *         of the page (a picture drawn in parts counts when its first part is
 *         drawn; the same frame drawn again does not),
 *  queue: [when, decodeQueueSize] at every chunk handed to the decoder,
 *  paint: [when, frame sent -> picture back (ms)] per frame that workers
 *         painted (sent to the first, back from the last),
 *  long:  [start, duration (ms)] of the main thread's long tasks. */
export function drawProbe() {
  const now = () => performance.timeOrigin + performance.now();
  const p = { out: [], drawn: [], queue: [], paint: [], long: [] };
  window.__probe = p;
  const Decoder = window.VideoDecoder;
  if (typeof Decoder === 'function') {
    window.VideoDecoder = class extends Decoder {
      constructor(init) {
        const output = init.output;
        super({ ...init, output: (f) => { const t = now(); p.out.push([t, t - f.timestamp / 1000, f.timestamp]); output(f); } });
      }
      decode(chunk) {
        p.queue.push([now(), this.decodeQueueSize]);
        return super.decode(chunk);
      }
    };
  }
  // A page may paint frames in workers and draw the pictures they send back:
  // each worker sends its pictures back in the order its frames went out, so
  // each picture takes the time stamp of the frame sent to it before. A frame
  // sent to several workers at once is painted when the last is done.
  const pictureOf = new WeakMap();
  const painting = new Map();   // time stamp -> { at, left }
  const BaseWorker = window.Worker;
  window.Worker = class extends BaseWorker {
    constructor(...args) {
      super(...args);
      this.sent = [];
      this.addEventListener('message', (e) => {
        const picture = e.data && e.data.bitmap;
        const stamp = this.sent.shift();
        if (stamp === undefined) return;
        if (picture) pictureOf.set(picture, stamp);
        const frame = painting.get(stamp);
        if (frame && --frame.left === 0) {
          painting.delete(stamp);
          const t = now();
          p.paint.push([t, t - frame.at]);
        }
      });
    }
    postMessage(data, ...rest) {
      if (data && typeof VideoFrame === 'function' && data.frame instanceof VideoFrame) {
        const stamp = data.frame.timestamp;
        this.sent.push(stamp);
        const frame = painting.get(stamp) || { at: now(), left: 0 };
        frame.left++;
        painting.set(stamp, frame);
      }
      return super.postMessage(data, ...rest);
    }
  };
  const stampOf = (img) => (typeof VideoFrame === 'function' && img instanceof VideoFrame ? img.timestamp : pictureOf.get(img));
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  let lastStamp;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const stamp = stampOf(img);
    const r = drawImage.call(this, img, ...rest);
    if (stamp !== undefined && stamp !== lastStamp && this.canvas.isConnected) {
      lastStamp = stamp;
      const t = now();
      p.drawn.push([t, t - stamp / 1000, stamp]);
    }
    return r;
  };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) p.long.push([performance.timeOrigin + e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) { /* no long-task timing in this browser */ }
}

/** Takes the probe's samples out of the page (and empties it there). */
export function takeProbe(page) {
  return page.evaluate(() => {
    const p = window.__probe;
    const got = { out: p.out, drawn: p.drawn, queue: p.queue, paint: p.paint, long: p.long };
    p.out = []; p.drawn = []; p.queue = []; p.paint = []; p.long = [];
    return got;
  });
}

/** The q-th percentile (0..100) of a list of numbers, or NaN for none. */
export function percentile(values, q) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((s.length * q) / 100))];
}

/** Samples [when, value] whose time lies in [from, to). */
export const between = (samples, from, to) => samples.filter(([t]) => t >= from && t < to).map(([, v]) => v);
