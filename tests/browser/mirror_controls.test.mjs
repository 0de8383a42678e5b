// The mirror page's controls against a stand-in server: the fit rule,
// settings echoes, keys, the microphone and the audio paths, the status display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startPageServer } from './page_server.mjs';
import { tempDir, ffmpeg, toneHz } from './clips.mjs';
import { launch, openPage, waitFor } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

let srv;

// A toast after what was sent: once the page shows it, it has handled
// everything sent before it.
let marks = 0;
async function handledSoFar(page) {
  const mark = `mark ${++marks}`;
  srv.broadcastText({ type: 'toast', text: mark });
  await page.waitForFunction((t) => document.getElementById('toast').textContent === t, mark);
}

// A line the page sends after what it sent before: once the server has it,
// it has everything the page sent before it.
async function sentSoFar(page) {
  const mark = `mark ${++marks}`;
  await page.evaluate((m) => diag(m), mark);
  await waitFor(() => srv.state.texts.includes('diag:' + mark));
}


const status = (s) => ({ type: 'status', state: 'streaming', msg: '', recording: false, saving: false, auto: true, device: null, ...s });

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
    await handledSoFar(page);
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

test('settings that load after a key was pressed keep what the key changed', async () => {
  let releaseGet, releasePost;
  const getHeld = new Promise((r) => (releaseGet = r));
  const postHeld = new Promise((r) => (releasePost = r));
  await startPageServer({ settings: { volume: 0.5 }, settingsGetDelay: () => getHeld, settingsDelay: () => postHeld })
    .then((s) => (srv = s));
  const page = await openPage(browser, srv.url + '/');
  try {
    await page.waitForLoadState('load');
    await page.keyboard.press('KeyH');
    await page.waitForFunction(() => settings.hideBar === true);
    releaseGet();   // read before the key's post, so it still says false
    await page.waitForFunction(() => settings.volume === 0.5);
    assert.equal(await page.evaluate(() => settings.hideBar), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('nobar')), true);
    releasePost();
    await page.waitForFunction(() => inFlight.size === 0);
    assert.equal(await page.evaluate(() => settings.hideBar), true);
  } finally { await page.close(); await srv.close(); }
});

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

test('the microphone sends a 1 kHz tone in 2048-frame stereo messages while a recording wants it', async () => {
  const tmp = tempDir();
  const wav = join(tmp.dir, 'tone.wav');
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=1000:duration=10:sample_rate=48000', '-ac', '2', '-c:a', 'pcm_s16le', wav]);
  await startPageServer({ settings: { recMic: true } }).then((s) => (srv = s));
  const fakeMic = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`]);
  const page = await openPage(fakeMic, srv.url + '/');
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.waitForFunction(() => settings.recMic === true);
    const t0 = BigInt(Date.now()) * 1000n;
    srv.broadcastText(status({ recording: true }));
    await waitFor(() => srv.state.binaries.length >= 12);
    const t1 = BigInt(Date.now()) * 1000n;
    for (const m of srv.state.binaries) {
      assert.equal(m.length, 10 + 4 * 2048);
      assert.deepEqual([m[0], m[1]], [3, 0]);
    }
    // Stamped by the page's clock, this machine's, between the start and now.
    const t = srv.state.binaries[0].readBigInt64LE(2);
    assert.ok(t >= t0 && t <= t1, `time ${t}, not in ${t0}..${t1}`);
    // The last messages, past the capture's start-up: a tone of about 1 kHz on both channels.
    const tail = srv.state.binaries.slice(-8);
    const left = [], right = [];
    for (const m of tail) for (let i = 10; i < m.length; i += 4) { left.push(m.readInt16LE(i)); right.push(m.readInt16LE(i + 2)); }
    for (const [name, x] of [['left', left], ['right', right]]) {
      const hz = toneHz(x, 48000);
      assert.ok(hz > 900 && hz < 1100, `${name}: ${hz} Hz`);
      assert.ok(Math.max(...x.map(Math.abs)) > 1000, `${name}: the tone is heard`);
    }
    srv.broadcastText(status({ recording: false }));
    await page.waitForFunction(() => mic === null);
    await sentSoFar(page);
    const n = srv.state.binaries.length;
    // A quarter second of sound time, in which a microphone still going would send more.
    await page.evaluate(() => new Promise((done) => {
      const clock = new AudioContext();
      const tick = setInterval(() => { if (clock.currentTime > 0.25) { clearInterval(tick); clock.close(); done(); } }, 10);
    }));
    await sentSoFar(page);
    assert.equal(srv.state.binaries.length, n);
  } finally { await fakeMic.close(); await srv.close(); tmp.remove(); }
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
      [status({ state: 'error', msg: 'libusb0 filter missing' }), { hint: 'دسترسی USB به این دستگاه هنوز داده نشده است. دکمه‌ی زیر را بزنید، بعد کابل را جدا و وصل کنید.', driver: true, driverText: 'دادن دسترسی USB (فقط یک بار)', connect: false }],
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
          rec: $('rec').textContent, title: $('rec').title, driver: seen('ovDriver'), driverText: $('ovDriver').textContent,
          connect: seen('ovConnect'), spin: seen('spin') };
      }, s);
      for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${s.state} ${s.msg}: ${k}`);
    }
  } finally { await page.close(); await srv.close(); }
});
