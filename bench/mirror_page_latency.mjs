// The mirror page as a user sees it: the real program (`corvane gui` without
// windows) plays a phone-sized test clip (1170x2532, 60 frames a second, a key
// frame every 60 frames) and Debian's Chromium shows its mirror page, headless
// and in a real window under Xvfb, with no GPU, in pages that show the picture
// at 0.98, 0.5 and 0.32 of its size. For two builds side by side, the page as
// it was (an older binary, whose embedded page is the old one) and this one,
// with the machine's cores as they are and with one busy loop per core:
// send -> decoder output and send -> drawn (p50, p95, max, and p50 of the
// first and the last 10 s, which shows growth), frames drawn and decoded per
// second, the painter's time per frame (frame sent to its worker -> picture
// back), the decoder's queue and the main thread's long tasks.
//
// Run by hand from a built tree:
//   node bench/mirror_page_latency.mjs NEW_CORVANE OLD_CORVANE [seconds per case, default 60]
// It runs itself in its own user, network and PID namespaces (port 8765 is
// its own), under xvfb-run.
import { spawn, spawnSync } from 'node:child_process';
import { cpus, loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../tests/browser/browser.mjs';
import { ffmpeg, tempDir } from '../tests/browser/clips.mjs';
import { startGui, ORIGIN } from '../tests/browser/gui_program.mjs';
import { drawProbe, takeProbe, percentile, between } from '../tests/browser/draw_probe.mjs';

const [newBin, oldBin, secsArg] = process.argv.slice(2);
if (!newBin || !oldBin) {
  console.error('usage: node bench/mirror_page_latency.mjs NEW_CORVANE OLD_CORVANE [seconds]');
  process.exit(2);
}
const secs = Number(secsArg || 60);

if (!process.env.CORVANE_BENCH_NS) {
  const self = fileURLToPath(import.meta.url);
  const r = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x2700x24',
    'unshare', '-r', '-n', '-p', '-f', '--mount-proc', '/bin/sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
    process.execPath, self, resolve(newBin), resolve(oldBin), String(secs)],
  { stdio: 'inherit', env: { ...process.env, CORVANE_BENCH_NS: '1' } });
  process.exit(r.status ?? 1);
}

const tmp = tempDir();
const clip = join(tmp.dir, 'clip.h264');
const tone = join(tmp.dir, 'tone.pcm');
// A moving picture, so every frame carries real work for the decoder.
ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=1170x2532:r=60:d=10', '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '0',
  '-g', '60', '-keyint_min', '60', '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', clip]);
ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=10:sample_rate=48000', '-ac', '2', '-f', 's16le', tone]);

const WARMUP_MS = 5000;
// Page sizes (CSS pixels, device pixel ratio 1) whose stage, below the 50-px
// bar, shows the picture at about these scales.
const SCALES = { 0.98: { width: 1150, height: 2600 }, '0.5': { width: 580, height: 1400 }, 0.32: { width: 400, height: 860 } };

async function runCase({ binary, headed, viewport }) {
  process.env.CORVANE_BINARY = binary;
  const gui = await startGui({ fake: clip + ',' + tone });
  const args = CHROMIUM_ARGS.filter((a) => !headed || a !== '--headless');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: !headed, args });
  try {
    const page = await browser.newPage({ viewport });
    await page.addInitScript(drawProbe);
    await page.goto(ORIGIN + '/');
    await page.waitForTimeout(WARMUP_MS);
    await takeProbe(page);
    const from = Date.now();
    await page.waitForTimeout(secs * 1000);
    const to = Date.now();
    const p = await takeProbe(page);
    const canvas = await page.evaluate(() => `${cv.width}x${cv.height}`);
    return { canvas, ...summarise(p, from, to) };
  } finally {
    await browser.close();
    await gui.stop();
  }
}

function summarise(p, from, to) {
  const s = (to - from) / 1000;
  const out = between(p.out, from, to), drawn = between(p.drawn, from, to), queue = between(p.queue, from, to);
  const long = between(p.long, from, to), paint = between(p.paint, from, to);
  const fmt = (v) => (Number.isNaN(v) ? '-' : v >= 1000 ? (v / 1000).toFixed(1) + 's' : v.toFixed(0));
  const max = (v) => v.reduce((a, b) => Math.max(a, b), v.length ? -Infinity : NaN);
  const lat = (v) => `${fmt(percentile(v, 50))}/${fmt(percentile(v, 95))}/${fmt(max(v))}`;
  const first = percentile(between(p.drawn, from, from + 10000), 50), last = percentile(between(p.drawn, to - 10000, to), 50);
  return {
    'out p50/p95/max': lat(out),
    'drawn p50/p95/max': lat(drawn),
    'drawn p50 first/last 10s': `${fmt(first)}/${fmt(last)}`,
    'drawn fps': (drawn.length / s).toFixed(1),
    'out fps': (out.length / s).toFixed(1),
    'painter p50/p95': `${fmt(percentile(paint, 50))}/${fmt(percentile(paint, 95))}`,
    'queue p50/max': `${fmt(percentile(queue, 50))}/${fmt(max(queue))}`,
    'long tasks/s, ms/s, max': `${(long.length / s).toFixed(1)}, ${(long.reduce((a, b) => a + b, 0) / s).toFixed(0)}, ${fmt(max(long))}`,
  };
}

function burnCores() {
  const burners = cpus().map(() => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => { for (const b of burners) b.kill('SIGKILL'); };
}

const rows = [];
try {
  for (const load of ['as is', 'every core busy']) {
    const stop = load === 'as is' ? () => {} : burnCores();
    try {
      for (const headed of [false, true]) {
        for (const [scale, viewport] of Object.entries(SCALES)) {
          for (const [pageName, binary] of [['before', resolve(oldBin)], ['after', resolve(newBin)]]) {
            const before = loadavg()[0];
            const r = await runCase({ binary, headed, viewport });
            const row = { cores: load, mode: headed ? 'window (Xvfb)' : 'headless', scale, page: pageName,
              'load 1m': before.toFixed(1), ...r };
            console.error(JSON.stringify(row));
            rows.push(row);
          }
        }
      }
    } finally { stop(); }
  }
} finally { tmp.remove(); }

const cols = Object.keys(rows[0]);
console.log(`${secs} s per case after ${WARMUP_MS / 1000} s of warm-up; ${cpus().length} cores; latencies in ms\n`);
console.log('| ' + cols.join(' | ') + ' |');
console.log('|' + cols.map(() => '---').join('|') + '|');
for (const r of rows) console.log('| ' + cols.map((c) => r[c]).join(' | ') + ' |');
