// The mirror picture's sharpness: a still phone-sized detail frame (1-px and
// 2-px lines and checkerboards, small text, colour patches; BT.709 limited
// range) reaches the mirror page over the live feed and is shown at about
// 0.98, 0.5 and 0.32 of its size, and stretched to a box of another shape.
// The page's pixels are held against ffmpeg's area scaling of the same decoded
// frame and beside Chromium's own drawImage scaling of it. Only the first
// picture comes with the frame; every other is the page redrawing it after a
// resize or a settings change. The same frame with BT.2020's matrix, and
// screenshots of the frame at its own size, are held against ffmpeg's
// conversion. Then the painter file alone, fed frames of each layout it reads
// and of one it does not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startPageServer, feedMessage } from './page_server.mjs';
import { launch, openPage } from './browser.mjs';
import { ffmpeg, accessUnits, tempDir } from './clips.mjs';

const W = 1170, H = 2532;
// Source rows of the line patterns and of the text; the colour patches'
// centres in source pixels, with their colours.
const LINES = [0, 480], TEXT = [480, 1280];
const PATCHES = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#00ffff', '#ff00ff', '#ff8000', '#808080']
  .map((colour, i) => ({ colour, x: 146 + 292 * (i % 4), y: 1460 + 300 * Math.floor(i / 4) }));

// Runs in a blank page: the detail picture as a PNG data URL.
function drawDetail({ W, H, lines, text, patches }) {
  const cv = document.createElement('canvas');
  cv.width = W;
  cv.height = H;
  const c = cv.getContext('2d');
  c.fillStyle = '#fff';
  c.fillRect(0, 0, W, H);
  c.fillStyle = '#000';
  // Six bands of line patterns: 1-px and 2-px columns, rows and checkerboards.
  const band = (lines[1] - lines[0]) / 6;
  for (const [i, size, kind] of [[0, 1, 'cols'], [1, 2, 'cols'], [2, 1, 'rows'], [3, 2, 'rows'], [4, 1, 'check'], [5, 2, 'check']]) {
    const y0 = lines[0] + i * band;
    for (let y = 0; y < band; y += size) {
      for (let x = 0; x < W; x += size) {
        const on = kind === 'cols' ? (x / size) % 2 : kind === 'rows' ? (y / size) % 2 : ((x + y) / size) % 2;
        if (on) c.fillRect(x, y0 + y, size, size);
      }
    }
  }
  // Small text, black on white, then white on black.
  const words = 'The quick brown fox jumps over the lazy dog 0123456789';
  const half = (text[1] - text[0]) / 2;
  c.fillRect(0, text[0] + half, W, half);
  for (const [from, colour] of [[text[0], '#000'], [text[0] + half, '#fff']]) {
    let y = from + 8;
    c.fillStyle = colour;
    for (const size of [10, 12, 14, 16, 18, 20, 24, 28, 32]) {
      c.font = `${size}px sans-serif`;
      y += Math.round(size * 1.3);
      c.fillText(words, 8, y);
    }
  }
  for (const p of patches) {
    c.fillStyle = p.colour;
    c.fillRect(p.x - 146, p.y - 140, 292, 280);
  }
  // Below: a yellow | cyan edge and a grey ramp.
  c.fillStyle = '#ffff00';
  c.fillRect(0, 1920, W / 2, 200);
  c.fillStyle = '#00ffff';
  c.fillRect(W / 2, 1920, W / 2, 200);
  const ramp = c.createLinearGradient(0, 0, W, 0);
  ramp.addColorStop(0, '#000');
  ramp.addColorStop(1, '#fff');
  c.fillStyle = ramp;
  c.fillRect(0, 2140, W, 392);
  return cv.toDataURL('image/png');
}

// Runs in the mirror page: the canvas and Chromium's own drawImage of the
// shown frame at the canvas's size, as PNG data URLs, and the sizes involved.
function pagePictures() {
  const chromium = document.createElement('canvas');
  chromium.width = cv.width;
  chromium.height = cv.height;
  const g = geometry(lastFrame);
  drawPicture(chromium.getContext('2d', { alpha: false }), lastFrame, g, cv.width, cv.height);
  return {
    page: cv.toDataURL('image/png'), chromium: chromium.toDataURL('image/png'),
    canvas: [cv.width, cv.height], shown: shownSize(), picture: window.lastPicture,
  };
}

// Runs in the mirror page: the size, in device pixels, that the picture is
// shown at on the canvas's box, or its own size where that is smaller.
function shownSize() {
  const g = geometry(lastFrame), box = cv.getBoundingClientRect();
  const kx = Math.min(box.width * devicePixelRatio / g.ow, 1), ky = Math.min(box.height * devicePixelRatio / g.oh, 1);
  const k = Math.min(kx, ky);
  return cv.style.objectFit === 'fill' ? [g.ow * kx, g.oh * ky] : [g.ow * k, g.oh * k];
}

// Runs before the page's scripts: notes the parts ([x, y, width, height])
// of the last picture the page put on its canvas (the parts of one picture
// are drawn in one go), and has the page paint in as many bands as it may.
function notePictures() {
  Object.defineProperty(navigator, 'hardwareConcurrency', { value: 8 });
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  let parts = null;
  CanvasRenderingContext2D.prototype.drawImage = function (img, x, y, ...rest) {
    if (img instanceof ImageBitmap && this.canvas.isConnected) {
      if (!parts) {
        parts = [];
        window.lastPicture = parts;
        queueMicrotask(() => { parts = null; });
      }
      parts.push([x, y, img.width, img.height]);
    }
    return drawImage.call(this, img, x, y, ...rest);
  };
}

/** The size of the rectangle that parts of a picture tile without gaps or
 *  overlaps, or null when they tile none. */
function tiledSize(parts) {
  const right = Math.max(...parts.map(([x, , w]) => x + w)), bottom = Math.max(...parts.map(([, y, , h]) => y + h));
  const area = parts.reduce((sum, [, , w, h]) => sum + w * h, 0);
  const origin = parts.some(([x, y]) => x === 0 && y === 0) && parts.every(([x, y]) => x >= 0 && y >= 0);
  const apart = ([ax, ay, aw, ah], [bx, by, bw, bh]) => ax + aw <= bx || bx + bw <= ax || ay + ah <= by || by + bh <= ay;
  const disjoint = parts.every((a, i) => parts.slice(i + 1).every((b) => apart(a, b)));
  return origin && disjoint && area === right * bottom ? [right, bottom] : null;
}

function savePng(dataUrl, file) {
  writeFileSync(file, Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64'));
  return file;
}

const rgbOf = (png) => spawnSync('ffmpeg', ['-v', 'error', '-i', png, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
  { maxBuffer: 1 << 28 }).stdout;

/** PSNR (dB) of two rgb24 pictures w wide over the rows [from, to). */
function psnr(a, b, w, from, to) {
  let se = 0;
  for (let i = from * w * 3; i < to * w * 3; i++) se += (a[i] - b[i]) ** 2;
  const mse = se / ((to - from) * w * 3);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

/** The detail picture as one H.264 key frame in limited range, its YCbCr by
 *  the matrix ffmpeg names `matrix` and tagged `tag`: { file, unit, matrix }. */
function detailClip(png, matrix, tag) {
  const file = join(tmp.dir, `detail-${matrix}.h264`);
  ffmpeg(['-i', png, '-vf', `scale=out_color_matrix=${matrix}:out_range=tv:flags=accurate_rnd,format=yuv420p`,
    '-c:v', 'libx264', '-qp', '6', '-bf', '0', '-x264-params', 'aud=1', '-colorspace', tag, '-color_primaries', 'bt709',
    '-color_trc', 'bt709', '-color_range', 'tv', '-frames:v', '1', '-f', 'h264', file]);
  return { file, unit: accessUnits(file)[0], matrix };
}

let browser, tmp, bt709, bt2020;
before(async () => {
  tmp = tempDir();
  browser = await launch();
  const page = await browser.newPage();
  const png = savePng(await page.evaluate(drawDetail, { W, H, lines: LINES, text: TEXT, patches: PATCHES }),
    join(tmp.dir, 'detail.png'));
  await page.close();
  bt709 = detailClip(png, 'bt709', 'bt709');
  bt2020 = detailClip(png, 'bt2020', 'bt2020nc');
});
after(async () => { await browser.close(); tmp.remove(); });

// ffmpeg's area scaling of the clip's decoded frame to w x h (then turned by
// the filters in turn), as rgb24.
function reference(clip, w, h, turn = '') {
  const out = join(tmp.dir, 'reference.rgb');
  ffmpeg(['-i', clip.file, '-vf', `scale=${w}:${h}:flags=area+accurate_rnd+full_chroma_int+full_chroma_inp`
    + `:in_color_matrix=${clip.matrix}:in_range=tv:out_range=pc${turn},format=rgb24`, '-f', 'rawvideo', out]);
  return readFileSync(out);
}

/** The colour patches of two rgb24 pictures of the detail frame at w x h
 *  that differ by more than 2 levels. */
function patchesApart(mine, want, w, h) {
  const apart = [];
  for (const p of PATCHES) {
    const at = 3 * (Math.floor((p.y * h) / H) * w + Math.floor((p.x * w) / W));
    const [a, b] = [mine.subarray(at, at + 3), want.subarray(at, at + 3)];
    if (a.some((v, i) => Math.abs(v - b[i]) > 2)) apart.push(`patch ${p.colour} is ${[...a]}, ffmpeg ${[...b]}`);
  }
  return apart;
}

// Runs in the mirror page: the picture on the canvas is the last frame's,
// drawn for the current settings and the box's current size.
function settled() {
  const box = cv.getBoundingClientRect();
  return lastFrame !== null && drawnLook === currentLook()
    && Math.abs(shownW - box.width * devicePixelRatio) < 1 && Math.abs(shownH - box.height * devicePixelRatio) < 1;
}

// Three scales and two turns (with ffmpeg's filters for the same turn). The
// first picture of a page is painted from the frame as it arrives; the rest
// are redraws after a resize or a settings change.
const CASES = [
  { name: '0.98', viewport: { width: 1150, height: 2600 } },
  { name: '0.32', viewport: { width: 400, height: 860 } },
  { name: 'turned 90 and mirrored', viewport: { width: 1150, height: 2600 }, settings: { rotate: 90, mirror: true },
    turn: ',hflip,transpose=clock' },
  { name: 'turned 180 and mirrored', viewport: { width: 400, height: 860 }, settings: { rotate: 180, mirror: true }, turn: ',vflip' },
  // Stretched to a box of another shape: each axis at its own scale.
  { name: 'filled, 0.85 across and 0.53 down', viewport: { width: 1000, height: 1400 }, settings: { fit: 'fill', rotate: 0, mirror: false } },
  // Chromium's own device pixel ratio: an emulated one leaves the canvas's
  // device-pixel size in CSS pixels.
  { name: '0.5 at device pixel ratio 2', args: ['--force-device-scale-factor=2', '--window-size=320,760'] },
];

test('the page shows a detail frame as sharp as ffmpeg\'s area scaling, at every scale and after every redraw', async () => {
  const srv = await startPageServer({
    onConnect: (c) => { if (!c.control) srv.sendBinary(c, feedMessage(1, true, bt709.unit.data)); },
    onResync: (c) => srv.sendBinary(c, feedMessage(1, true, bt709.unit.data)),
  });
  const pages = new Map();
  const rows = [];
  try {
    for (const c of CASES) {
      const own = c.args ? await launch(c.args) : browser;
      let page = pages.get(own);
      if (!page) {
        const context = await own.newContext({ viewport: c.viewport || null });
        page = await openPage(context, srv.url + '/', [notePictures, `window.shownSize = ${shownSize}`]);
        pages.set(own, page);
      } else {
        await page.setViewportSize(c.viewport);
      }
      if (c.settings) srv.broadcastText({ type: 'settings', settings: c.settings });
      await page.waitForFunction((want) => Object.entries(want).every(([k, v]) => settings[k] === v), c.settings || {});
      await page.waitForFunction(settled);

      const got = await page.evaluate(pagePictures);
      const [w, h] = got.canvas;
      const quarter = /transpose/.test(c.turn);
      assert.ok(w < (quarter ? H : W), `${c.name}: canvas ${w}x${h} is smaller than the picture`);
      assert.deepEqual(tiledSize(got.picture), got.canvas,
        `${c.name}: the painter's picture, in parts ${JSON.stringify(got.picture)}, has the canvas's size`);
      const [sw, sh] = got.shown;
      assert.ok(Math.abs(w - sw) < 1 && Math.abs(h - sh) < 1, `${c.name}: canvas ${w}x${h}, shown at ${sw}x${sh}`);

      const want = reference(bt709, quarter ? h : w, quarter ? w : h, c.turn);
      const mine = rgbOf(savePng(got.page, join(tmp.dir, 'page.png')));
      const theirs = rgbOf(savePng(got.chromium, join(tmp.dir, 'chromium.png')));
      const regions = c.turn ? { whole: [0, h] } : {
        whole: [0, h],
        text: TEXT.map((y) => Math.round((y * h) / H)),
        lines: LINES.map((y) => Math.round((y * h) / H)),
      };
      for (const [region, [from, to]] of Object.entries(regions)) {
        const page = psnr(mine, want, w, from, to), chromium = psnr(theirs, want, w, from, to);
        rows.push(`${c.name} | ${w}x${h} | ${region} | ${page.toFixed(1)} | ${chromium.toFixed(1)}`);
        assert.ok(page >= 35, `${c.name}, ${region}: the page's PSNR ${page.toFixed(1)} dB`);
        assert.ok(page >= chromium, `${c.name}, ${region}: the page ${page.toFixed(1)} dB, Chromium ${chromium.toFixed(1)} dB`);
      }
      if (!c.turn) assert.deepEqual(patchesApart(mine, want, w, h), [], c.name);
    }
    for (const page of pages.values()) assert.deepEqual(page.errors, []);
  } finally {
    console.log(['case | canvas | rows | page vs ffmpeg, dB | Chromium vs ffmpeg, dB', ...rows].join('\n'));
    for (const [own, page] of pages) await (own === browser ? page.context() : own).close();
    await srv.close();
  }
});

test('a frame whose matrix is BT.2020 is shown in the colours ffmpeg converts it to', async () => {
  const send = (c) => srv.sendBinary(c, feedMessage(1, true, bt2020.unit.data));
  const srv = await startPageServer({ onConnect: (c) => { if (!c.control) send(c); }, onResync: send });
  const context = await browser.newContext({ viewport: { width: 400, height: 860 } });
  try {
    const page = await openPage(context, srv.url + '/', `window.shownSize = ${shownSize}`);
    await page.waitForFunction(settled);
    assert.equal(await page.evaluate(() => lastFrame.colorSpace.matrix), 'bt2020-ncl');
    const got = await page.evaluate(pagePictures);
    const [w, h] = got.canvas;
    const mine = rgbOf(savePng(got.page, join(tmp.dir, 'page.png'))), want = reference(bt2020, w, h);
    const whole = psnr(mine, want, w, 0, h);
    console.log(`BT.2020 frame at ${w}x${h}: page vs ffmpeg ${whole.toFixed(1)} dB`);
    assert.ok(whole >= 35, `the page's PSNR ${whole.toFixed(1)} dB`);
    assert.deepEqual(patchesApart(mine, want, w, h), []);
    assert.deepEqual(page.errors, []);
  } finally { await context.close(); await srv.close(); }
});

// A still frame, so every screenshot is of the one frame sent.
test('a screenshot is the detail frame at its own size in the colours ffmpeg converts it to, turned as shown', async () => {
  let png = null;
  const send = (c) => srv.sendBinary(c, feedMessage(1, true, bt709.unit.data));
  const srv = await startPageServer({
    onConnect: (c) => { if (!c.control) send(c); },
    onResync: send,
    actions: { screenshot: (body) => { png = body; return [200, '/p/Corvane-1.png']; } },
  });
  const page = await openPage(browser, srv.url + '/', `window.shownSize = ${shownSize}`);
  try {
    for (const [look, turn] of [[{ rotate: 0, mirror: false }, ''], [{ rotate: 90, mirror: true }, ',hflip,transpose=clock']]) {
      const what = JSON.stringify(look);
      srv.broadcastText({ type: 'settings', settings: look });
      await page.waitForFunction((want) => Object.entries(want).every(([k, v]) => settings[k] === v), look);
      await page.waitForFunction(settled);
      png = null;
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await page.keyboard.press('KeyS');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'عکس ذخیره شد: /p/Corvane-1.png');
      const [w, h] = [png.readUInt32BE(16), png.readUInt32BE(20)];
      assert.deepEqual([w, h], turn ? [H, W] : [W, H], what);
      const file = join(tmp.dir, 'shot.png');
      writeFileSync(file, png);
      const mine = rgbOf(file), want = reference(bt709, W, H, turn);
      const whole = psnr(mine, want, w, 0, h);
      console.log(`screenshot ${what}: vs ffmpeg ${whole.toFixed(1)} dB`);
      assert.ok(whole >= 35, `${what}: the screenshot's PSNR ${whole.toFixed(1)} dB`);
      if (!turn) assert.deepEqual(patchesApart(mine, want, w, h), [], what);
    }
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});

// Runs in a page: the painter file's worker paints one picture from the same
// YCbCr samples laid out as I420 and as NV12, and one from an RGBA frame;
// returns each picture's size and pixels.
async function paintFormats() {
  const fw = 64, fh = 48, w = 40, h = 30;
  const y = new Uint8Array(fw * fh), u = new Uint8Array(fw * fh / 4), v = new Uint8Array(fw * fh / 4);
  for (let i = 0; i < y.length; i++) y[i] = 16 + ((i * 37 + (i >> 6) * 11) % 220);
  for (let i = 0; i < u.length; i++) { u[i] = 16 + ((i * 53) % 225); v[i] = 16 + ((i * 29 + 7) % 225); }
  const uv = new Uint8Array(2 * u.length);
  u.forEach((b, i) => { uv[2 * i] = b; uv[2 * i + 1] = v[i]; });
  const init = (format) => ({ format, codedWidth: fw, codedHeight: fh, timestamp: 0,
    colorSpace: { matrix: 'bt709', primaries: 'bt709', transfer: 'bt709', fullRange: false } });
  const frames = {
    I420: new VideoFrame(new Uint8Array([...y, ...u, ...v]), init('I420')),
    NV12: new VideoFrame(new Uint8Array([...y, ...uv]), init('NV12')),
    RGBA: new VideoFrame(new Uint8Array(fw * fh * 4).map((_, i) => (i % 4 === 3 ? 255 : 200)), { format: 'RGBA', codedWidth: fw, codedHeight: fh, timestamp: 0 }),
  };
  const g = { left: 0, top: 0, sw: fw, sh: fh, r: 0, ow: fw, oh: fh, mirror: false, plain: true };
  const painter = new Worker('/assets/painter.js');
  const out = {};
  for (const [name, frame] of Object.entries(frames)) {
    const reply = new Promise((resolve) => { painter.onmessage = (e) => resolve(e.data); });
    painter.postMessage({ frame, g, w, h }, [frame]);
    const { bitmap, error } = await reply;
    if (!bitmap) { out[name] = { error }; continue; }
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    c.drawImage(bitmap, 0, 0);
    out[name] = { size: [bitmap.width, bitmap.height], pixels: Array.from(c.getImageData(0, 0, w, h).data) };
  }
  painter.terminate();
  return out;
}

// What fn returns, run in a page of the test server that has loaded the
// painter file.
async function inPainterPage(fn) {
  const srv = await startPageServer();
  const page = await openPage(browser, srv.url + '/settings');
  try {
    await page.addScriptTag({ url: '/assets/painter.js' });
    return await page.evaluate(fn);
  } finally { await page.close(); await srv.close(); }
}

test('the painter paints NV12 as it paints I420, and frames of other formats through the browser', async () => {
  const got = await inPainterPage(paintFormats);
  for (const name of ['I420', 'NV12', 'RGBA']) assert.deepEqual(got[name].size, [40, 30], `${name}: ${JSON.stringify(got[name].error)}`);
  assert.ok(new Set(got.I420.pixels).size > 50, 'the I420 picture has detail');
  assert.deepEqual(got.NV12.pixels, got.I420.pixels);
  assert.ok(got.RGBA.pixels.every((b, i) => Math.abs(b - (i % 4 === 3 ? 255 : 200)) <= 1), `the RGBA picture keeps its colour: ${got.RGBA.pixels.slice(0, 4)}`);
});

// Runs in a page that has loaded the painter file: paints one frame turned
// and mirrored every way, at once whole and in as many bands as it has rows
// for four workers; returns, per way, whether the two pictures and their
// parts' rectangles agree.
async function paintInBands() {
  const fw = 96, fh = 64;
  const planes = new Uint8Array(fw * fh * 1.5).map((_, i) => 16 + ((i * 37 + (i >> 5) * 11) % 220));
  const frame = new VideoFrame(planes, { format: 'I420', codedWidth: fw, codedHeight: fh, timestamp: 0 });
  const picture = (workers, g, w, h) => new Promise((resolve, reject) => {
    const painter = new BandedPainter(workers, (parts) => {
      const c = new OffscreenCanvas(w, h).getContext('2d');
      for (const p of parts) c.drawImage(p.bitmap, p.x, p.y);
      painter.terminate();
      resolve({ parts: parts.map((p) => [p.x, p.y, p.bitmap.width, p.bitmap.height]), pixels: c.getImageData(0, 0, w, h).data });
    }, reject);
    painter.paint(frame, g, w, h);
  });
  const out = [];
  BandedPainter.PIXELS_PER_BAND = 1;
  for (const r of [0, 90, 180, 270]) {
    for (const mirror of [false, true]) {
      const quarter = r === 90 || r === 270;
      const [ow, oh] = quarter ? [fh, fw] : [fw, fh];
      const [w, h] = quarter ? [45, 67] : [67, 45];
      const g = { left: 0, top: 0, sw: fw, sh: fh, r, mirror, ow, oh, plain: !r && !mirror };
      const whole = await picture(1, g, w, h), bands = await picture(4, g, w, h);
      out.push({ r, mirror, w, h, parts: bands.parts, same: whole.pixels.every((b, i) => b === bands.pixels[i]) });
    }
  }
  frame.close();
  return out;
}

test('a picture painted in bands is the picture painted whole, turned and mirrored every way', async () => {
  for (const way of await inPainterPage(paintInBands)) {
    const name = `turned ${way.r}${way.mirror ? ' and mirrored' : ''}`;
    assert.equal(way.parts.length, 4, `${name}: painted in four bands`);
    assert.deepEqual(tiledSize(way.parts), [way.w, way.h], `${name}: parts ${JSON.stringify(way.parts)}`);
    assert.ok(way.same, `${name}: the bands' picture differs from the whole one`);
  }
});
