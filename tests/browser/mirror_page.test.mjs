// The mirror page against a stand-in live feed that sends a real H.264 clip:
// the decoder ladder, the picture on the canvas with crop, rotation and
// mirror, the screenshot, the clean view and the native window functions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startPageServer, feedMessage } from './page_server.mjs';
import { launch, openPage, waitFor } from './browser.mjs';
import { twoColourClip, accessUnits, tempDir, assertLadder, canvasPicture } from './clips.mjs';

let browser, tmp, units, bigUnits;
before(async () => {
  tmp = tempDir();
  const clip = join(tmp.dir, 'two.h264');
  twoColourClip(clip);
  units = accessUnits(clip);
  // Larger than the page, so the canvas holds fewer pixels than the picture.
  const big = join(tmp.dir, 'big.h264');
  twoColourClip(big, { w: 1600, h: 1200, secs: 1 });
  bigUnits = accessUnits(big);
  browser = await launch();
});
after(async () => { await browser.close(); tmp.remove(); });

let clipUnits = () => units;
// Every frame has a time stamp of its own (the send time, in microseconds),
// so that a test can tell the last one sent when the page shows it.
let lastStamp = 0n;
const sendAll = (srv, client) => {
  for (const u of clipUnits()) {
    const now = BigInt(Date.now()) * 1000n;
    lastStamp = now > lastStamp ? now : lastStamp + 1n;
    srv.sendBinary(client, feedMessage(1, u.key, u.data, lastStamp));
  }
};

// Waits until the page shows the last frame sent, drawn for the current
// settings, with no other frame on its way to the canvas.
const allShown = (page) => waitFor(async () => page.evaluate((stamp) => lastFrame !== null
  && lastFrame.timestamp === stamp && !nextFrame && !painting && !painted && drawnLook === currentLook(),
Number(lastStamp)));

// A server that replays the whole clip to every viewer and on every resync,
// as the live feed replays its cached group of pictures.
const feedServer = (opts = {}) => startPageServer({
  onConnect: (c) => { if (!c.control) sendAll(srv, c); },
  onResync: (c) => sendAll(srv, c),
  ...opts,
}).then((s) => (srv = s));
let srv;


const diags = (s) => s.state.texts.filter((t) => t.startsWith('diag:')).map((t) => t.slice(5));

const PLAIN = { rotate: 0, orient: 'auto', mirror: false, cropT: 0, cropB: 0, cropL: 0, cropR: 0 };
const PICTURES = [
  [{}, { size: '64x48', left: 'red', right: 'blue' }],
  [{ mirror: true }, { size: '64x48', left: 'blue', right: 'red' }],
  [{ rotate: 90 }, { size: '48x64', top: 'red', bottom: 'blue' }],
  [{ rotate: 270 }, { size: '48x64', top: 'blue', bottom: 'red' }],
  [{ rotate: -90 }, { size: '48x64', top: 'blue', bottom: 'red' }],
  [{ orient: 'portrait' }, { size: '48x64', top: 'red', bottom: 'blue' }],
  [{ orient: 'landscape' }, { size: '64x48', left: 'red', right: 'blue' }],
  [{ rotate: 90, orient: 'landscape' }, { size: '64x48', left: 'red', right: 'blue' }],
  [{ cropR: 50 }, { size: '32x48', left: 'red', right: 'red' }],
  [{ cropL: 50 }, { size: '32x48', left: 'blue', right: 'blue' }],
  [{ cropL: 45, cropR: 45 }, { size: '16x48' }],
  [{ cropT: 25, cropB: 25, rotate: 90 }, { size: '24x64', top: 'red', bottom: 'blue' }],
];

// A settings message after what was sent: once the page shows it, it has
// handled everything sent before it on the same connection. The store holds
// it too, so that the page's own read at load cannot undo it.
let marks = 0;
async function handledSoFar(page, viewer) {
  const mark = ++marks / 1000;
  srv.state.settings.volume = mark;
  srv.sendText(viewer, { type: 'settings', settings: { volume: mark } });
  await page.waitForFunction((v) => settings.volume === v, mark);
}

// Runs in the page: the canvas holds the picture for the current settings
// (the painter draws it a little later than the settings change).
const pictureDrawn = () => drawnLook === currentLook();

const status = (s) => ({ type: 'status', state: 'streaming', msg: '', recording: false, saving: false, auto: true, device: null, ...s });

test('the page steps down the decoder ladder and draws the clip with crop, rotation and mirror', async () => {
  await feedServer();
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForFunction(() => lastFrame !== null && shownCount > 0);
    assertLadder(diags(srv));
    assert.equal(await page.evaluate(() => document.getElementById('overlay').classList.contains('hidden')), true);

    for (const [change, want] of PICTURES) {
      srv.broadcastText({ type: 'settings', settings: { ...PLAIN, ...change } });
      await page.waitForFunction((c) => Object.entries(c).every(([k, v]) => settings[k] === v), { ...PLAIN, ...change });
      await page.waitForFunction(pictureDrawn);
      const got = await page.evaluate(canvasPicture);
      for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${JSON.stringify(change)}: ${k}`);
    }
    srv.broadcastText({ type: 'settings', settings: { brightness: 120 } });
    await page.waitForFunction(() => document.getElementById('cv').style.filter === 'brightness(120%) contrast(100%) saturate(100%)');
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});

test('a picture larger than the page is drawn at the shown size with crop, rotation and mirror', async () => {
  clipUnits = () => bigUnits;
  await feedServer();
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForFunction(() => lastFrame !== null && shownCount > 0);
    for (const [change, want] of PICTURES) {
      srv.broadcastText({ type: 'settings', settings: { ...PLAIN, ...change } });
      await page.waitForFunction((c) => Object.entries(c).every(([k, v]) => settings[k] === v), { ...PLAIN, ...change });
      await page.waitForFunction(pictureDrawn);
      const got = await page.evaluate(canvasPicture);
      const [w, h] = want.size.split('x').map(Number);
      const [gw, gh] = got.size.split('x').map(Number);
      const what = JSON.stringify(change);
      assert.ok(gw < w * 25 && gh < h * 25, `${what}: ${got.size} is smaller than the picture`);
      // The small clip's narrowest crop meets the 16-pixel floor; the large one's does not.
      if (w > 16) assert.ok(Math.abs(gw / gh - w / h) < 0.02, `${what}: ${got.size} keeps the picture's shape`);
      for (const k of ['left', 'right', 'top', 'bottom']) if (want[k]) assert.equal(got[k], want[k], `${what}: ${k}`);
    }
    assert.deepEqual(page.errors, []);
  } finally { clipUnits = () => units; await page.close(); await srv.close(); }
});

test('only a change to the picture draws the last frame again', async () => {
  // A volume read at load shows that the page has taken the stored settings.
  await feedServer({ settings: { volume: 0.5 } });
  const page = await openPage(browser, srv.url + '/', () => {
    // The shown frame drawn again: on the page's own canvas, or sent to the
    // page's painter once more (a new frame has a time stamp of its own).
    window.frameDraws = 0;
    const drawImage = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
      if (img instanceof VideoFrame && this.canvas.isConnected) window.frameDraws++;
      return drawImage.call(this, img, ...rest);
    };
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (data, ...rest) {
      if (data && data.frame && lastFrame && data.frame.timestamp === lastFrame.timestamp) window.frameDraws++;
      return post.call(this, data, ...rest);
    };
  });
  try {
    // Drawn with the stored settings at the shown size: nothing more is due.
    await page.waitForFunction(() => settings.volume === 0.5 && shownW > 0);
    await allShown(page);
    const before = await page.evaluate(() => window.frameDraws);
    for (let i = 1; i <= 10; i++) {
      const change = { volume: i / 10, muted: i % 2 === 0, showStats: i % 2 === 1, brightness: 100 + i };
      srv.broadcastText({ type: 'settings', settings: change });
      await page.waitForFunction((c) => settings.volume === c.volume, change);
    }
    assert.equal(await page.evaluate(() => window.frameDraws), before);
    srv.broadcastText({ type: 'settings', settings: { rotate: 90 } });
    await page.waitForFunction((n) => window.frameDraws > n, before);
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});

test('delta frames before a key frame are dropped; a key frame with the same SPS keeps the decoder', async () => {
  await startPageServer({ onResync: (c) => sendAll(srv, c) }).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await waitFor(() => srv.viewers().length === 1);
    const viewer = srv.viewers()[0];
    for (const u of units.slice(1, 5)) srv.sendBinary(viewer, feedMessage(1, false, u.data));
    await handledSoFar(page, viewer);
    assert.equal(await page.evaluate(() => decoder), null);
    assert.deepEqual(diags(srv), []);
    sendAll(srv, viewer);
    await page.waitForFunction(() => lastFrame !== null);
    await page.evaluate(() => { window.firstDecoder = decoder; });
    // Every decoder line the page sent so far has come: one per step of the ladder taken.
    const steps = await page.evaluate(() => step);
    await waitFor(() => diags(srv).filter((l) => l.startsWith('decoder configured ')).length === steps + 1);
    const before = diags(srv).length;
    srv.sendBinary(viewer, feedMessage(1, true, units[0].data));
    await handledSoFar(page, viewer);
    // Decoded, or refused by a decoder that then gives way to another.
    await page.waitForFunction(() => decoder !== window.firstDecoder || decoder.decodeQueueSize === 0);
    assert.equal(await page.evaluate(() => decoder === window.firstDecoder), true);
    assert.equal(diags(srv).length, before);
  } finally { await page.close(); await srv.close(); }
});

test('a screenshot posts a PNG of the picture and shows the stored path', async () => {
  let png;
  await startPageServer({
    onResync: (c) => sendAll(srv, c),
    actions: { screenshot: (body) => { png = body; return [200, '/p/Corvane-1.png']; } },
  }).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.click('#shot');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'هنوز تصویری نیست');
    sendAll(srv, srv.viewers()[0]);
    await page.waitForFunction(() => lastFrame !== null);
    srv.broadcastText({ type: 'settings', settings: { rotate: 90 } });
    await page.waitForFunction(() => document.getElementById('cv').width === 48);
    await page.keyboard.press('KeyS');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'عکس ذخیره شد: /p/Corvane-1.png');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [48, 64]);
  } finally { await page.close(); await srv.close(); }
});

test('the clean view shows only the picture and never asks for the microphone or a native function', async () => {
  for (const path of ['/view', '/?clean']) {
    await feedServer({ settings: { recMic: true, fullscreenOnStart: true, showStats: true, hideBar: true } });
    const page = await openPage(browser, srv.url + path, () => {
      window.nativeCalls = [];
      for (const f of ['nativeFullscreen', 'nativeFit', 'nativeOpen']) window[f] = (...a) => { window.nativeCalls.push(f); return Promise.resolve(false); };
      window.micAsks = 0;
      navigator.mediaDevices.getUserMedia = () => { window.micAsks++; return Promise.reject(new Error('no')); };
    });
    try {
      await page.waitForFunction(() => lastFrame !== null);
      srv.broadcastText(status({ state: 'error', msg: 'libusb0', recording: true }));
      await page.waitForFunction(() => status.recording === true);
      const got = await page.evaluate(() => {
        const visible = (id) => document.getElementById(id).checkVisibility();
        return { native: window.nativeCalls, mic: window.micAsks, bar: visible('bar'), hud: visible('hud'), hint: visible('ovHint'),
          driver: visible('ovDriver'), connect: visible('ovConnect'), fs: !!document.fullscreenElement, bg: getComputedStyle(document.body).backgroundColor };
      });
      assert.deepEqual(got, { native: [], mic: 0, bar: false, hud: false, hint: false, driver: false, connect: false, fs: false, bg: 'rgba(0, 0, 0, 0)' }, path);
    } finally { await page.close(); await srv.close(); }
  }
});

test('in a native window the page fits the window to the picture and opens settings natively', async () => {
  await feedServer({ settings: { fullscreenOnStart: true } });
  const page = await openPage(browser, srv.url + '/', () => {
    window.nativeCalls = [];
    window.nativeFullscreen = (on) => { window.nativeCalls.push(['fs', on]); return Promise.resolve(on); };
    window.nativeFit = (...a) => { window.nativeCalls.push(['fit', ...a]); return Promise.resolve(); };
    window.nativeOpen = (n) => { window.nativeCalls.push(['open', n]); return Promise.resolve(); };
  });
  try {
    await page.waitForFunction(() => lastFrame !== null);
    await page.waitForFunction(() => document.body.classList.contains('fs'));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.body.classList.contains('fs'));
    await page.click('#settingsBtn');
    const calls = await page.evaluate(() => window.nativeCalls);
    assert.deepEqual(calls, [['fit', 64, 48, 50], ['fs', true], ['fs', false], ['open', 'settings']]);
    assert.equal(srv.state.requests.filter((r) => r.name === 'window').length, 0);
  } finally { await page.close(); await srv.close(); }
});

// A still phone screen sends one key frame and nothing after it, so the page
// has only that frame to show when its painter cannot start.
test('without the painter\'s WebAssembly the page shows the one frame it got on its own thread', async () => {
  for (const [what, wasm] of [['missing', null], ['not WebAssembly', Buffer.from('<html>not found</html>')]]) {
    const still = (c) => srv.sendBinary(c, feedMessage(1, true, units[0].data));
    await startPageServer({
      assets: { 'painter.wasm': wasm },
      onConnect: (c) => { if (!c.control) still(c); },
      onResync: still,
    }).then((s) => (srv = s));
    const page = await openPage(browser, srv.url + '/');
    try {
      await page.waitForFunction(() => painter === null && shownCount > 0);
      assert.equal(await page.evaluate(() => document.getElementById('overlay').classList.contains('hidden')), true, what);
      const { size, left, right } = await page.evaluate(canvasPicture);
      assert.deepEqual({ size, left, right }, { size: '64x48', left: 'red', right: 'blue' }, what);
      // Workers given no frame report nothing: the failure is the page's to handle.
      assert.deepEqual(page.errors, [], what);
    } finally { await page.close(); await srv.close(); }
  }
});
