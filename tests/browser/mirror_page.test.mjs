// The mirror page against a stand-in live feed that sends a real H.264 clip:
// the decoder ladder, the picture on the canvas with crop, rotation and
// mirror, the fit rule, settings echoes, keys, the microphone refusal, the
// audio paths, the screenshot and the clean view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startPageServer, feedMessage } from './page_server.mjs';
import { launch, openPage } from './browser.mjs';
import { twoColourClip, accessUnits, tempDir } from './clips.mjs';

let browser, tmp, units;
before(async () => {
  tmp = tempDir();
  const clip = join(tmp.dir, 'two.h264');
  twoColourClip(clip);
  units = accessUnits(clip);
  browser = await launch();
});
after(async () => { await browser.close(); tmp.remove(); });

const sendAll = (srv, client) => { for (const u of units) srv.sendBinary(client, feedMessage(1, u.key, u.data)); };

// A server that replays the whole clip to every viewer and on every resync,
// as the live feed replays its cached group of pictures.
const feedServer = (opts = {}) => startPageServer({
  onConnect: (c) => { if (!c.control) sendAll(srv, c); },
  onResync: (c) => sendAll(srv, c),
  ...opts,
}).then((s) => (srv = s));
let srv;

async function waitFor(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const diags = (s) => s.state.texts.filter((t) => t.startsWith('diag:')).map((t) => t.slice(5));

// Size of the canvas and the colour at four points of it.
function picture() {
  const cv = document.getElementById('cv');
  const c = cv.getContext('2d');
  const at = (x, y) => {
    const [r, g, b] = c.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
    return r > 160 && g < 90 && b < 90 ? 'red' : b > 160 && r < 90 ? 'blue' : `${r},${g},${b}`;
  };
  const w = cv.width, h = cv.height;
  return { size: `${w}x${h}`, left: at(w * 0.15, h / 2), right: at(w * 0.85, h / 2), top: at(w / 2, h * 0.15), bottom: at(w / 2, h * 0.85) };
}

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

test('the page steps down the decoder ladder and draws the clip with crop, rotation and mirror', async () => {
  await feedServer();
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForFunction(() => lastFrame !== null && shownCount > 0, null, { timeout: 30000 });
    const lines = diags(srv);
    const configured = lines.filter((l) => l.startsWith('decoder configured '));
    const refused = lines.filter((l) => l.startsWith('decoder refused '));
    const own = configured[0].match(/stream (avc1\.[0-9a-f]{6})\)/)[1];
    const pc = own.slice(5, 9);
    const ladder = [`${own} (GPU`, `avc1.${pc}33 (GPU`, `avc1.${pc}28 (GPU`, `${own} (CPU`];
    // Each refusal moves one step down; the step that decodes is the last configured.
    assert.equal(configured.length, refused.length + 1, lines.join('\n'));
    configured.forEach((l, i) => assert.ok(l.startsWith(`decoder configured ${ladder[i]}`), l));
    refused.forEach((l, i) => assert.ok(l.startsWith(`decoder refused ${ladder[i].replace(' (GPU', ' prefer-hardware')}: `), l));
    assert.equal(await page.evaluate(() => document.getElementById('overlay').classList.contains('hidden')), true);

    for (const [change, want] of PICTURES) {
      srv.broadcastText({ type: 'settings', settings: { ...PLAIN, ...change } });
      await page.waitForFunction((c) => Object.entries(c).every(([k, v]) => settings[k] === v), { ...PLAIN, ...change });
      const got = await page.evaluate(picture);
      for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${JSON.stringify(change)}: ${k}`);
    }
    srv.broadcastText({ type: 'settings', settings: { brightness: 120 } });
    await page.waitForFunction(() => document.getElementById('cv').style.filter === 'brightness(120%) contrast(100%) saturate(100%)');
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
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => decoder), null);
    assert.deepEqual(diags(srv), []);
    sendAll(srv, viewer);
    await page.waitForFunction(() => lastFrame !== null, null, { timeout: 30000 });
    const before = diags(srv).length;
    await page.evaluate(() => { window.firstDecoder = decoder; });
    srv.sendBinary(viewer, feedMessage(1, true, units[0].data));
    await page.waitForTimeout(300);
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
    await page.waitForFunction(() => lastFrame !== null, null, { timeout: 30000 });
    srv.broadcastText({ type: 'settings', settings: { rotate: 90 } });
    await page.waitForFunction(() => document.getElementById('cv').width === 48);
    await page.keyboard.press('KeyS');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'عکس ذخیره شد: /p/Corvane-1.png');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [48, 64]);
  } finally { await page.close(); await srv.close(); }
});

test('fit mode follows full screen, orientation and fsCover', async () => {
  await startPageServer({}).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.setViewportSize({ width: 800, height: 500 });
    const cases = [
      [false, 64, 48, 'fill', true, 'fill'],
      [true, 48, 64, 'cover', true, 'contain'],      // portrait picture, landscape screen
      [true, 1600, 900, 'fill', true, 'contain'],    // 16:9 on 16:10 differs by 0.1
      [true, 1600, 1000, 'contain', true, 'cover'],  // the same aspect
      [true, 1600, 940, 'contain', true, 'cover'],   // within 6 %
      [true, 1600, 1000, 'fill', false, 'fill'],
    ];
    for (const [fs, w, h, fit, cover, want] of cases) {
      const got = await page.evaluate(([fs, w, h, fit, cover]) => {
        isFs = fs; cv.width = w; cv.height = h; settings.fit = fit; settings.fsCover = cover;
        updateFit();
        return cv.style.objectFit;
      }, [fs, w, h, fit, cover]);
      assert.equal(got, want, JSON.stringify([fs, w, h, fit, cover]));
    }
  } finally { await page.close(); await srv.close(); }
});

test('the settings echo does not undo keys the page is still sending', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await startPageServer({ settingsDelay: () => held }).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.evaluate(() => localChange('volume', 0.3));
    srv.broadcastText({ type: 'settings', settings: { volume: 1, muted: true } });   // older, pending key
    await page.waitForFunction(() => settings.muted === true);
    assert.equal(await page.evaluate(() => settings.volume), 0.3);
    await waitFor(() => srv.state.requests.some((r) => r.name === 'settings' && r.body));   // posted, not yet merged
    srv.broadcastText({ type: 'settings', settings: { volume: 1 } });                   // in flight
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => settings.volume), 0.3);
    release();
    await waitFor(() => srv.state.settings.volume === 0.3);
    await page.waitForFunction(() => inFlight.size === 0);
    srv.broadcastText({ type: 'settings', settings: { volume: 0.7 } });                 // a later change elsewhere
    await page.waitForFunction(() => settings.volume === 0.7);
  } finally { await page.close(); await srv.close(); }
});

test('a held key toggles once', async () => {
  await startPageServer({}).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForLoadState('load');
    await page.keyboard.down('KeyH');
    await page.keyboard.down('KeyH');   // auto-repeat: an even count of toggles would undo the first
    await page.keyboard.up('KeyH');
    assert.equal(await page.evaluate(() => settings.hideBar), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('nobar')), true);
    await page.keyboard.press('KeyI');
    assert.equal(await page.evaluate(() => settings.showStats), true);
    await page.keyboard.press('Control+KeyI');
    assert.equal(await page.evaluate(() => settings.showStats), true);
  } finally { await page.close(); await srv.close(); }
});

const status = (s) => ({ type: 'status', state: 'streaming', msg: '', recording: false, saving: false, auto: true, device: null, ...s });

test('a refused microphone is retried on later statuses but shown once per recording', async () => {
  await startPageServer({ settings: { recMic: true } }).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/', () => {
    window.micAsks = 0;
    navigator.mediaDevices.getUserMedia = () => { window.micAsks++; return Promise.reject(new DOMException('Permission denied', 'NotAllowedError')); };
  });
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.waitForFunction(() => settings.recMic === true);
    await page.evaluate(() => {
      window.toasts = [];
      const show = toast;
      window.toast = (t, ms) => { window.toasts.push(t); show(t, ms); };
    });
    for (let i = 0; i < 3; i++) {
      srv.broadcastText(status({ recording: true }));
      await page.waitForFunction((n) => window.micAsks === n && !micStarting, i + 1);
    }
    srv.broadcastText(status({ recording: false }));
    srv.broadcastText(status({ recording: true }));
    await page.waitForFunction(() => window.micAsks === 4 && !micStarting);
    const toasts = await page.evaluate(() => window.toasts);
    assert.deepEqual(toasts, ['دسترسی به میکروفون داده نشد: Permission denied', 'دسترسی به میکروفون داده نشد: Permission denied']);
  } finally { await page.close(); await srv.close(); }
});

test('the microphone sends 2048 stereo frames per message while a recording wants it', async () => {
  await startPageServer({ settings: { recMic: true } }).then((s) => (srv = s));
  const fakeMic = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  const page = await openPage(fakeMic, srv.url + '/');
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.waitForFunction(() => settings.recMic === true);
    const t0 = BigInt(Date.now()) * 1000n;
    srv.broadcastText(status({ recording: true }));
    await waitFor(() => srv.state.binaries.length >= 3);
    const m = srv.state.binaries[0];
    assert.equal(m.length, 10 + 4 * 2048);
    assert.deepEqual([m[0], m[1]], [3, 0]);
    const t = m.readBigInt64LE(2);
    assert.ok(t >= t0 && t < t0 + 10000000n, `time ${t}`);
    srv.broadcastText(status({ recording: false }));
    await page.waitForFunction(() => mic === null);
    const n = srv.state.binaries.length;
    await page.waitForTimeout(300);
    assert.equal(srv.state.binaries.length, n);
  } finally { await fakeMic.close(); await srv.close(); }
});

test('audio: whole frames go to the worklet; the fallback player drops payloads under one frame', async () => {
  await startPageServer({}).then((s) => (srv = s));
  for (const worklet of [true, false]) {
    const page = await openPage(browser, srv.url + '/', worklet ? undefined : () => { delete window.AudioWorkletNode; });
    try {
      await page.waitForLoadState('load');
      const got = await page.evaluate(async (useWorklet) => {
        await ensureAudio().resume();
        if (useWorklet) await new Promise((r) => { const t = setInterval(() => { if (workletState === 'ready') { clearInterval(t); r(); } }, 10); });
        const sent = [];
        if (workletNode) {
          const port = workletNode.port, post = port.postMessage.bind(port);
          port.postMessage = (m, t) => { sent.push(m instanceof ArrayBuffer ? m.byteLength : 'target'); post(m, t); };
        }
        const audio = (n) => { const b = new Uint8Array(10 + n); b[0] = 2; onBinary(b.buffer); };
        audio(2);
        const afterTwo = nextStart;
        audio(6);
        return { state: workletState, sent, afterTwo, afterSix: nextStart };
      }, worklet);
      if (worklet) assert.deepEqual([got.state, got.sent], ['ready', [4]]);
      else {
        assert.equal(got.state, 'failed');
        assert.equal(got.afterTwo, 0, 'two bytes schedule nothing');
        assert.ok(got.afterSix > 0, 'one frame is scheduled');
      }
      assert.deepEqual(page.errors, []);
    } finally { await page.close(); }
  }
  await srv.close();
});

test('the status drives the toolbar, the REC button and the overlay', async () => {
  await startPageServer({}).then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForLoadState('load');
    const cases = [
      [status({ state: 'idle' }), { text: 'متوقف', ov: 'متوقف شد', hint: '', rec: 'REC', driver: false, connect: true, spin: false }],
      [status({ state: 'waiting' }), { ov: 'منتظر اتصال دستگاه…', connect: false }],
      [status({ state: 'connecting', recording: true, recSecs: 75.9, recBytes: 12345678 }), { rec: '01:15 · 12.3 MB', title: 'پایان ضبط (R)', spin: true }],
      [status({ state: 'reconnecting', recording: true, recPaused: true, recSecs: 3600, recBytes: 2.5e9 }), { rec: 'II 60:00 · 2.50 GB' }],
      [status({ state: 'streaming', saving: true }), { text: 'در حال پخش', ov: 'در انتظار اولین تصویر…', rec: 'SAVING…', title: 'ضبط (R)', spin: true }],
      [status({ state: 'error', msg: 'libusb0 filter missing' }), { hint: 'درایور USB روی این دستگاه نصب نیست. دکمه‌ی زیر را بزنید، بعد کابل را جدا و وصل کنید.', driver: true, connect: false }],
      [status({ state: 'error', msg: 'The iPhone DID NOT ANSWER' }), { hint: 'آیفون جواب نمی‌دهد. قفل آیفون را باز کنید و روی صفحه‌ی اصلی بمانید؛ دوباره تلاش می‌شود…', driver: false, connect: true }],
      [status({ state: 'error', msg: 'boom', auto: false }), { hint: 'boom' }],
      [status({ state: 'error', msg: 'boom', auto: true }), { hint: 'boom — دوباره تلاش می‌شود…', spin: false }],
      [status({ state: 'dancing' }), { text: 'dancing', ov: 'dancing' }],
    ];
    for (const [s, want] of cases) {
      const got = await page.evaluate((st) => {
        onStatus(st);
        const $ = (id) => document.getElementById(id);
        const seen = (id) => !$(id).classList.contains('hidden');
        return { text: $('stateText').textContent, ov: $('ovText').textContent, hint: $('ovHint').textContent,
          rec: $('rec').textContent, title: $('rec').title, driver: seen('ovDriver'), connect: seen('ovConnect'), spin: seen('spin') };
      }, s);
      for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${s.state} ${s.msg}: ${k}`);
    }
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
      await page.waitForFunction(() => lastFrame !== null, null, { timeout: 30000 });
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
    await page.waitForFunction(() => lastFrame !== null, null, { timeout: 30000 });
    await page.waitForFunction(() => document.body.classList.contains('fs'));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.body.classList.contains('fs'));
    await page.click('#settingsBtn');
    const calls = await page.evaluate(() => window.nativeCalls);
    assert.deepEqual(calls, [['fit', 64, 48, 50], ['fs', true], ['fs', false], ['open', 'settings']]);
    assert.equal(srv.state.requests.filter((r) => r.name === 'window').length, 0);
  } finally { await page.close(); await srv.close(); }
});
