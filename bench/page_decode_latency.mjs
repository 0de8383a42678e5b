// Time from a frame leaving the server (the time stamp the hub puts in each
// video message) to its VideoDecoder output in headless Chromium, for the real
// `corvane gui` playing a 1170x2532 clip at 60 frames a second, with and
// without optimizeForLatency; p50 and p95 in milliseconds, and the most frames
// inside the decoder at once (handed to it, not yet output, the one in work
// included).
//
// Run by hand from a built tree:
//   node bench/page_decode_latency.mjs build/corvane [seconds measured, after 3 s of warm-up]
// It runs itself in its own user and network namespace, so port 8765 is its own.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const [binary, secsArg] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node bench/page_decode_latency.mjs CORVANE_BINARY [seconds]');
  process.exit(2);
}
const secs = Number(secsArg || 10);

if (!process.env.CORVANE_BENCH_NS) {
  const self = fileURLToPath(import.meta.url);
  const r = spawnSync('unshare', ['-r', '-n', '/bin/sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
    process.execPath, self, resolve(binary), String(secs)], { stdio: 'inherit', env: { ...process.env, CORVANE_BENCH_NS: '1' } });
  process.exit(r.status ?? 1);
}

const { chromium } = await import('playwright-core');
const ORIGIN = 'http://127.0.0.1:8765';
const tmp = mkdtempSync(join(tmpdir(), 'corvane-bench-'));
const clip = join(tmp, 'clip.h264');

// A moving picture, so every frame carries real work for the decoder.
const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
  '-i', 'testsrc2=s=1170x2532:r=60:d=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '0',
  '-pix_fmt', 'yuv420p', '-x264-params', 'keyint=100000:aud=1', '-f', 'h264', clip]);
if (made.status !== 0) throw new Error('ffmpeg: ' + made.stderr);

const home = join(tmp, 'home');
mkdirSync(home);
const gui = spawn(resolve(binary), ['gui'], {
  env: {
    PATH: process.env.PATH, HOME: home, LOCALAPPDATA: join(tmp, 'data'), XDG_CONFIG_HOME: join(tmp, 'config'),
    XDG_DATA_HOME: join(tmp, 'xdata'), XDG_CACHE_HOME: join(tmp, 'cache'),
    TARVEX_NOWINDOW: '1', TARVEX_FAKE: clip, LANG: 'C', DISPLAY: '',
  },
  stdio: ['ignore', 'ignore', 'pipe'],
});
await new Promise((ok, fail) => {
  let err = '';
  gui.stderr.on('data', (d) => { err += d; if (err.includes('Corvane on ' + ORIGIN)) ok(); });
  gui.on('exit', (code) => fail(new Error(`corvane gui ended with ${code}: ${err}`)));
});

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });

// Runs in the page: decodes the live feed for `ms` milliseconds and returns
// the latency of every frame built `warmupMs` after the page connected (the
// hub first replays the frames since the last key frame, and the decoder
// needs a while to catch up with them).
function measure({ ms, warmupMs, optimizeForLatency }) {
  return new Promise((done) => {
    const now = () => (performance.timeOrigin + performance.now()) * 1000;
    const lat = [];
    const sentAt = new Map();
    let n = 0, heldMax = 0, errors = [];
    const from = now() + warmupMs * 1000;
    const dec = new VideoDecoder({
      output: (f) => {
        const built = sentAt.get(f.timestamp);
        sentAt.delete(f.timestamp);
        if (built !== undefined && built >= from) lat.push((now() - built) / 1000);
        f.close();
      },
      error: (e) => errors.push(e.message),
    });
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') return;
      const msg = new Uint8Array(ev.data);
      if (msg[0] !== 1) return;
      const key = msg[1] === 1;
      const au = msg.subarray(10);
      if (dec.state === 'unconfigured') {
        if (!key) return;
        const sps = au.findIndex((b, i) => i > 2 && au[i - 1] === 1 && au[i - 2] === 0 && (b & 31) === 7);
        const hex = (x) => x.toString(16).padStart(2, '0');
        dec.configure({ codec: 'avc1.' + hex(au[sps + 1]) + hex(au[sps + 2]) + hex(au[sps + 3]), optimizeForLatency });
      }
      if (dec.state !== 'configured') return;
      const ts = n++ * 16667;
      sentAt.set(ts, Number(new DataView(ev.data).getBigInt64(2, true)));
      dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts, data: au }));
      heldMax = Math.max(heldMax, sentAt.size - dec.decodeQueueSize);
    };
    setTimeout(() => { ws.close(); dec.close(); done({ lat, heldMax, errors, sent: n }); }, ms);
  });
}

const pct = (a, p) => a[Math.min(a.length - 1, Math.floor((a.length * p) / 100))];
try {
  for (const optimizeForLatency of [true, false]) {
    const page = await browser.newPage();
    // Any document of the program's origin that does not decode the feed itself.
    await page.goto(ORIGIN + '/assets/logo.svg');
    const r = await page.evaluate(measure, { ms: (secs + 3) * 1000, warmupMs: 3000, optimizeForLatency });
    await page.close();
    const lat = r.lat.sort((a, b) => a - b);
    console.log(`optimizeForLatency ${optimizeForLatency}: ${lat.length} frames measured of ${r.sent} received, ` +
      `p50 ${pct(lat, 50)?.toFixed(1)} ms, p95 ${pct(lat, 95)?.toFixed(1)} ms, held back at most ${r.heldMax}` +
      (r.errors.length ? `, errors: ${r.errors.join('; ')}` : ''));
  }
} finally {
  await browser.close();
  await fetch(ORIGIN + '/api/quit', { method: 'POST' }).catch(() => {});
  await new Promise((r) => { const t = setTimeout(() => { gui.kill('SIGKILL'); r(); }, 10000); gui.on('exit', () => { clearTimeout(t); r(); }); });
  rmSync(tmp, { recursive: true, force: true });
}
