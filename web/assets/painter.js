// The mirror view's painter: turns a decoded frame into the picture the page's
// canvas shows, at exactly the canvas's size, with crop, rotation and mirror.
//
// Chromium without a GPU turns a whole frame into RGB before it scales it,
// which at a phone's resolution takes longer than a frame lasts, and its
// scaling loses 1-px lines and small text. So the painter reads the frame's
// YCbCr planes and computes each shown pixel from every frame pixel it
// covers (an area filter, fractional weights at the footprint's edges), luma
// and chroma alike, then converts only the pixels shown. Quarter turns and
// the mirror are a change of where each pixel is stored, never a second
// resampling.
//
// The page runs this file as its painting worker; it also loads it as a
// script for the workers' page side (BandedPainter), which paints the live
// picture and screenshots, and for drawPicture, the browser's own drawing of
// frames whose planes cannot be read and of every picture when the workers
// cannot paint.
'use strict';

// Where a chroma sample sits, in luma pixels past the centre of the first
// luma pixel it covers: at the centre of its 2x2 block. The stream does not
// say, and ffmpeg's scaler, which the picture is held against, takes 4:2:0
// chroma to sit there.
const CHROMA_SITE_X = 0.5, CHROMA_SITE_Y = 0.5;

/** The resampling of one axis onto n shown pixels: shown pixel i is centred
 *  at centre0 + i * step in source pixels and covers step of them (at least
 *  one: a source sample is spread over a shown pixel smaller than it, the
 *  linear interpolation). Source pixels past an edge repeat the edge.
 *  Returns the first source pixel of each shown pixel and taps weights apiece
 *  (summing to 1). */
function axisTaps(n, centre0, step, limit) {
  const width = Math.max(1, step);
  const taps = Math.min(limit, Math.ceil(width) + 1);
  const first = new Int32Array(n), weight = new Float32Array(n * taps);
  for (let i = 0; i < n; i++) {
    const lo = centre0 + i * step - width / 2, hi = lo + width;
    const f = Math.min(Math.max(Math.floor(lo), 0), limit - taps);
    first[i] = f;
    for (let k = Math.floor(lo); k < hi; k++) {
      const cover = Math.min(hi, k + 1) - Math.max(lo, k);
      if (cover <= 0) continue;
      const at = Math.min(Math.max(k, 0), limit - 1) - f;
      weight[i * taps + at] += cover / width;
    }
  }
  return { first, weight, taps };
}

// The luma weights of red and blue by matrix; BT.601 ("bt470bg",
// "smpte170m") for any other, and when the frame names none, as the browser's
// own conversion assumes.
const MATRICES = { bt709: [0.2126, 0.0722], 'bt2020-ncl': [0.2627, 0.0593] };
const BT601 = [0.299, 0.114];

// YCbCr to RGB by the frame's own matrix and range.
function conversion(colorSpace) {
  const cs = colorSpace || {};
  const [kr, kb] = MATRICES[cs.matrix] || BT601;
  const full = cs.fullRange === true;
  const ky = full ? 1 : 255 / 219, kc = full ? 1 : 255 / 224;
  const kg = 1 - kr - kb;
  return {
    y0: full ? 0 : 16, ky,
    rv: 2 * (1 - kr) * kc, bu: 2 * (1 - kb) * kc,
    gu: (2 * kb * (1 - kb) / kg) * kc, gv: (2 * kr * (1 - kr) / kg) * kc,
  };
}

// The pixel formats whose planes the painter reads; the browser draws others
// (a GPU decoder's frames have none that a script can read).
const PLANAR = new Set(['I420', 'NV12']);

/** The planes of an I420 or NV12 frame as copyTo laid them out. */
function planesOf(format, layout) {
  const nv12 = format === 'NV12';
  return { y: layout[0].offset, yStride: layout[0].stride, u: layout[1].offset,
    v: nv12 ? layout[1].offset + 1 : layout[2].offset, cStride: layout[1].stride, interleaved: nv12 ? 1 : 0 };
}

/** Where the unrotated picture's pixel (x, y) lands on the w x h canvas when
 *  turned by r degrees (clockwise) after a mirror: at corner + x * along +
 *  y * down, as canvas columns and rows. */
function turnOf(g, w, h) {
  const pw = g.r === 90 || g.r === 270 ? h : w;
  // The mirror runs along x before the turn.
  const x0 = g.mirror ? pw - 1 : 0, sx = g.mirror ? -1 : 1;
  const [corner, along, down] = {
    0: [[x0, 0], [sx, 0], [0, 1]],
    90: [[w - 1, x0], [0, sx], [-1, 0]],
    180: [[w - 1 - x0, h - 1], [-sx, 0], [0, -1]],
    270: [[0, h - 1 - x0], [0, -sx], [1, 0]],
  }[g.r];
  const at = (x, y) => [corner[0] + along[0] * x + down[0] * y, corner[1] + along[1] * x + down[1] * y];
  return { pw, at, along, down };
}

/** The canvas rectangle { x, y, w, h } that rows [from, to) of the unrotated
 *  picture cover once turned. */
function bandRect(turn, [from, to]) {
  const [a, b] = [turn.at(0, from), turn.at(turn.pw - 1, to - 1)];
  return { x: Math.min(a[0], b[0]), y: Math.min(a[1], b[1]),
    w: Math.abs(a[0] - b[0]) + 1, h: Math.abs(a[1] - b[1]) + 1 };
}

/** Where the unrotated picture's pixel (x, y) of rows [from, to) is stored
 *  in the pixels of their rectangle: index = base + x * dx + (y - from) * dy. */
function placement(turn, rect, from) {
  const [cx, cy] = turn.at(0, from);
  return { base: (cy - rect.y) * rect.w + cx - rect.x, dx: turn.along[1] * rect.w + turn.along[0],
    dy: turn.down[1] * rect.w + turn.down[0] };
}

const ONE = 1 << 14;

/** An axis's weights in fixed point (Q14), each shown pixel's summing to
 *  exactly ONE so that a flat picture stays flat. */
function fixedWeights({ first, weight, taps }) {
  const q = new Int16Array(weight.length);
  for (let i = 0; i < first.length; i++) {
    let sum = 0, big = i * taps;
    for (let t = i * taps; t < (i + 1) * taps; t++) {
      q[t] = Math.round(weight[t] * ONE);
      sum += q[t];
      if (q[t] > q[big]) big = t;
    }
    q[big] += ONE - sum;
  }
  return { first, weight: q, taps };
}

/** An axis across the frame as the blocks the WebAssembly code reads: four
 *  shown pixels a window when their taps lie close enough together, else one. */
function rowBlocks({ first, weight, taps }) {
  const n = first.length;
  const close = first.every((f, i) => i % 4 !== 0 || first[Math.min(n - 1, i + 3)] - f <= 6);
  const lanes = close ? 2 : 8;
  const blocks = close ? Math.ceil(n / 4) : n;
  const steps = Math.ceil(taps / lanes);
  const start = new Int32Array(blocks), pick = new Uint8Array(close ? blocks * 16 : 0);
  const w = new Int16Array(blocks * steps * 8);
  let reach = 0;
  for (let b = 0; b < blocks; b++) {
    start[b] = first[close ? b * 4 : b];
    reach = Math.max(reach, start[b] + (close ? 2 * steps + 6 : 8 * steps));
    for (let j = 0; j < 8 / lanes; j++) {
      const x = close ? b * 4 + j : b;
      if (x >= n) break;
      const d = first[x] - start[b];
      for (let lane = 0; lane < lanes; lane++) {
        if (close) pick.set([2 * (d + lane), 2 * (d + lane) + 1], b * 16 + 4 * j + 2 * lane);
        for (let k = 0; k < steps; k++) {
          const t = k * lanes + lane;
          if (t < taps) w[(b * steps + k) * 8 + j * lanes + lane] = weight[x * taps + t];
        }
      }
    }
  }
  return { lanes, blocks, steps, start, pick, weight: w, from: start[0], to: reach };
}

/** The rows of the unrotated picture that a w x h canvas shows for geometry g. */
const pictureRows = (g, w, h) => (g.r === 90 || g.r === 270 ? w : h);

/** The tables that serve every frame of one size, crop, shown size and band
 *  of rows [from, to) of the unrotated picture. */
function paintPlan(fw, fh, g, kx, ky, w, h, rows) {
  const quarter = g.r === 90 || g.r === 270;
  const pw = quarter ? h : w, ph = quarter ? w : h;
  const turn = turnOf(g, w, h), rect = bandRect(turn, rows);
  const left = g.left * kx, top = g.top * ky, sw = g.sw * kx, sh = g.sh * ky;
  const stepX = sw / pw, stepY = sh / ph;
  const cw = (fw + 1) >> 1, ch = (fh + 1) >> 1;
  // A position in luma pixels as a position in chroma samples, whose centres
  // sit `site` luma pixels past the centre of the first luma pixel they cover.
  const toChroma = (c, site) => (c + 0.5 - site) / 2;
  return {
    fw, pw, cw, rows, rect,
    lx: rowBlocks(fixedWeights(axisTaps(pw, left + stepX / 2, stepX, fw))),
    ly: fixedWeights(axisTaps(ph, top + stepY / 2, stepY, fh)),
    cx: rowBlocks(fixedWeights(axisTaps(pw, toChroma(left + stepX / 2, CHROMA_SITE_X), stepX / 2, cw))),
    cy: fixedWeights(axisTaps(ph, toChroma(top + stepY / 2, CHROMA_SITE_Y), stepY / 2, ch)),
    place: placement(turn, rect, rows[0]),
  };
}

/** Draws the picture of geometry g (crop, then rotation, then mirror) from
 *  src (a frame, or any image of the frame's size) into a w x h context by
 *  the browser's own scaling; the context's (0, 0) is the picture's (ox, oy). */
function drawPicture(c, src, g, w, h, ox = 0, oy = 0) {
  c.setTransform(1, 0, 0, 1, -ox, -oy);
  if (g.plain) {
    c.drawImage(src, 0, 0, w, h);
    return;
  }
  c.translate(w / 2, h / 2);
  c.scale(w / g.ow, h / g.oh);
  c.rotate(g.r * Math.PI / 180);
  if (g.mirror) c.scale(-1, 1);
  c.drawImage(src, g.left, g.top, g.sw, g.sh, -g.sw / 2, -g.sh / 2, g.sw, g.sh);
  c.setTransform(1, 0, 0, 1, 0, 0);
}

// Where the groups of the C code's Plan struct start, in 32-bit words.
const PLAN = { tables: 0, frame: 25, buffers: 31, picture: 39, colours: 43, words: 49 };

/** The WebAssembly painter in its own memory: lays out a plan's tables and
 *  buffers, takes each frame's planes and paints the picture. */
class PlanarPainter {
  constructor(instance, memory) {
    this.paint = instance.exports.paint;
    this.memory = memory;
    this.heap = instance.exports.__heap_base.value;
    this.key = '';
  }

  // Tables first, then the buffers, the frame's bytes and the band's pixels.
  layOut(plan, frameBytes) {
    let at = this.heap;
    const parts = [];
    const place = (array, bytes = array.byteLength) => {
      const where = (at + 15) & ~15;
      at = where + bytes + 64;   // the windows read a little past a row's end
      if (array) parts.push([where, array]);
      return where;
    };
    const column = (c) => [place(c.first), place(c.weight), c.taps];
    const row = (r) => [r.lanes, r.blocks, r.steps, place(r.start), place(r.pick), place(r.weight)];
    const widest = Math.max(plan.fw, 2 * plan.cw, plan.lx.to, 2 * plan.cx.to);
    const shown = 2 * (plan.pw + 8);
    const tables = [plan.pw, ...plan.rows, ...column(plan.ly), ...column(plan.cy), ...row(plan.lx),
      ...row(plan.cx), plan.lx.from, plan.lx.to, plan.cx.from, plan.cx.to];
    const buffers = [place(null, 4 * widest), place(null, 2 * widest), place(null, 2 * widest), place(null, 2 * widest),
      place(null, shown), place(null, shown), place(null, shown), place(null, 4 * plan.pw)];
    this.frame = place(null, frameBytes);
    const { w, h } = plan.rect;
    this.out = place(null, 4 * w * h);
    this.struct = place(null, 4 * PLAN.words);
    if (at > this.memory.buffer.byteLength) this.memory.grow(Math.ceil((at - this.memory.buffer.byteLength) / 65536));
    const bytes = new Uint8Array(this.memory.buffer);
    for (const [where, array] of parts) bytes.set(new Uint8Array(array.buffer, array.byteOffset, array.byteLength), where);
    this.fields = new Int32Array(this.memory.buffer, this.struct, PLAN.words);
    this.fields.set(tables, PLAN.tables);
    this.fields.set(buffers, PLAN.buffers);
    this.fields.set([this.out, plan.place.base, plan.place.dx, plan.place.dy], PLAN.picture);
    this.frameBytes = frameBytes;
    this.image = new ImageData(new Uint8ClampedArray(this.memory.buffer, this.out, 4 * w * h), w, h);
  }

  /** Rows [from, to) of the frame's picture for geometry g at w x h, as
   *  ImageData of the canvas rectangle they cover (valid until the next
   *  call), or null for a frame whose planes it cannot read. */
  async picture(frame, g, w, h, rows) {
    if (!PLANAR.has(frame.format)) return null;
    const vr = frame.visibleRect;
    const kx = vr.width / frame.displayWidth, ky = vr.height / frame.displayHeight;
    const size = frame.allocationSize();
    const key = [vr.width, vr.height, kx, ky, w, h, g.left, g.top, g.sw, g.sh, g.r, g.mirror, ...rows].join();
    if (key !== this.key || size > this.frameBytes) {
      this.layOut(paintPlan(vr.width, vr.height, g, kx, ky, w, h, rows), size);
      this.key = key;
    }
    const planes = planesOf(frame.format, await frame.copyTo(new Uint8Array(this.memory.buffer, this.frame, size)));
    const k = conversion(frame.colorSpace), q12 = (v) => Math.round(v * 4096);
    this.fields.set([this.frame + planes.y, this.frame + planes.u, this.frame + planes.v,
      planes.yStride, planes.cStride, planes.interleaved], PLAN.frame);
    this.fields.set([k.y0, q12(k.ky), q12(k.rv), q12(k.gu), q12(k.gv), q12(k.bu)], PLAN.colours);
    this.paint(this.struct);
    return this.image;
  }
}

/** The worker: paints rows [from, to) of the picture of each frame it is
 *  sent ({ frame, g, w, h, rows }, all rows when rows is absent) and sends
 *  back their part of the picture and where it goes on the canvas
 *  ({ bitmap, x, y }), or the reason it could not ({ error }). */
function painterWorker() {
  const ready = fetch('/assets/painter.wasm').then((r) => {
    if (!r.ok) throw new Error(`painter.wasm: HTTP ${r.status}`);
    return r.arrayBuffer();
  }).then(async (code) => {
    const memory = new WebAssembly.Memory({ initial: 2 });
    const { instance } = await WebAssembly.instantiate(code, { env: { memory } });
    return new PlanarPainter(instance, memory);
  });
  // A worker that fails to start reports it with the first frame it is sent;
  // until then the failure is not left unhandled.
  ready.catch(() => {});
  let canvas = null, c2d = null;

  // The part as a bitmap, from the painter's pixels (putting them on a
  // canvas costs less than createImageBitmap) or drawn by the browser.
  async function bitmapOf(painter, frame, g, w, h, rows) {
    const rect = bandRect(turnOf(g, w, h), rows);
    if (!canvas || canvas.width !== rect.w || canvas.height !== rect.h) {
      canvas = new OffscreenCanvas(rect.w, rect.h);
      c2d = canvas.getContext('2d', { alpha: false });
    }
    const img = await painter.picture(frame, g, w, h, rows);
    if (img) c2d.putImageData(img, 0, 0);
    else drawPicture(c2d, frame, g, w, h, rect.x, rect.y);
    return { bitmap: canvas.transferToImageBitmap(), x: rect.x, y: rect.y };
  }

  self.onmessage = async (e) => {
    const { frame, g, w, h, rows = [0, pictureRows(g, w, h)] } = e.data;
    try {
      const part = await bitmapOf(await ready, frame, g, w, h, rows);
      frame.close();
      self.postMessage(part, [part.bitmap]);
    } catch (err) {
      frame.close();
      self.postMessage({ error: String(err) });
    }
  };
}

/** The page's side: paints each frame in up to `workers` painter workers at
 *  once, each a band of the picture's rows, and hands over the parts of one
 *  picture together. A phone's picture shown near its full size takes one
 *  worker longer than a frame lasts; in bands it does not. Small pictures
 *  take one band, whose messages cost less than the work they would share.
 *
 *  Threads: the page's script thread alone; each worker paints on its own. */
class BandedPainter {
  static PIXELS_PER_BAND = 600000;

  /** onPicture([{ bitmap, x, y }, ...]) once every part of a picture is
   *  back; onFailure(reason) instead when a part could not be painted. */
  constructor(workers, onPicture, onFailure) {
    this.workers = Array.from({ length: Math.max(1, workers) }, (_, i) => {
      const w = new Worker('/assets/painter.js');
      w.onmessage = (e) => this.arrived(i, e.data);
      w.onerror = (e) => onFailure(e.message || 'painter worker failed');
      return w;
    });
    this.onPicture = onPicture;
    this.onFailure = onFailure;
    this.queue = [];   // { bands, to }: the pictures asked for, the first in the workers
    this.parts = [];
    this.left = 0;
  }

  /** Paints the picture of frame (which stays the caller's) for geometry g
   *  at w x h once the pictures asked for before it are done. Its outcome
   *  goes to onPicture or onFailure of `to`: this painter's own, or another
   *  pair's for a picture of its own. */
  paint(frame, g, w, h, to = this) {
    const rows = pictureRows(g, w, h);
    const n = Math.max(1, Math.min(this.workers.length, Math.round((w * h) / BandedPainter.PIXELS_PER_BAND), rows));
    const bands = Array.from({ length: n }, (_, i) => ({
      frame: frame.clone(), g, w, h, rows: [Math.floor((rows * i) / n), Math.floor((rows * (i + 1)) / n)],
    }));
    this.queue.push({ bands, to });
    if (this.queue.length === 1) this.send();
  }

  // A worker paints one band at a time, so a picture's bands go out once
  // every part of the one before is back.
  send() {
    const { bands } = this.queue[0];
    this.parts = new Array(bands.length);
    this.left = bands.length;
    this.error = null;
    bands.forEach((band, i) => this.workers[i].postMessage(band, [band.frame]));
  }

  arrived(i, data) {
    if (data.bitmap) this.parts[i] = data;
    else this.error = this.error || data.error;
    if (--this.left > 0) return;
    const { to } = this.queue.shift();
    const parts = this.parts, error = this.error;
    this.parts = [];
    if (this.queue.length) this.send();
    if (!error) { to.onPicture(parts); return; }
    for (const p of parts) if (p) p.bitmap.close();
    to.onFailure(error);
  }

  /** Ends the workers; the pictures still asked for by others fail. */
  terminate() {
    for (const w of this.workers) w.terminate();
    for (const { bands, to } of this.queue.splice(0)) {
      for (const band of bands) band.frame.close();
      if (to !== this) to.onFailure('painter ended');
    }
  }
}

if (typeof WorkerGlobalScope === 'function' && self instanceof WorkerGlobalScope) painterWorker();
