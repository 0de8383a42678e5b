// H.264 test clips made with ffmpeg's libx264 and cut into access units the
// way the live feed sends them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** Runs ffmpeg with the given arguments; fails the test on an error. */
export function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
  if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr);
}

/** A clip whose left half is red and right half blue, one group of pictures. */
export function twoColourClip(file, { w = 64, h = 48, secs = 2, rate = 30 } = {}) {
  ffmpeg(['-f', 'lavfi', '-i', `color=c=red:s=${w}x${h}:r=${rate}:d=${secs},drawbox=x=${w / 2}:y=0:w=${w / 2}:h=${h}:color=blue:t=fill`,
    '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p', '-x264-params', 'keyint=100000:aud=1', '-f', 'h264', file]);
}

/** Splits an Annex-B stream with access unit delimiters into access units:
 *  [{ data: Buffer, key: boolean }]. */
export function accessUnits(file) {
  const b = readFileSync(file);
  const starts = [];
  for (let i = 0; i + 3 < b.length; i++) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) {
      const at = i > 0 && b[i - 1] === 0 ? i - 1 : i;
      starts.push({ at, type: b[i + 3] & 31 });
      i += 2;
    }
  }
  const units = [];
  for (let k = 0; k < starts.length; k++) {
    if (starts[k].type !== 9) continue;
    let e = k + 1;
    while (e < starts.length && starts[e].type !== 9) e++;
    const end = e < starts.length ? starts[e].at : b.length;
    const types = starts.slice(k, e).map((s) => s.type);
    units.push({ data: b.subarray(starts[k].at, end), key: types.includes(5) });
  }
  return units;
}

/** The frequency of a tone in 16-bit samples, from the median distance between
 *  rising zero crossings: a gap or a glitch where a busy machine dropped sound
 *  moves a few crossings, not the median. */
export function toneHz(samples, rate) {
  const rises = [];
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) rises.push(i);
  const periods = rises.slice(1).map((at, k) => at - rises[k]).sort((a, b) => a - b);
  return periods.length ? rate / periods[periods.length >> 1] : 0;
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-pages-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Runs in the mirror page: the canvas size and the colour (red, blue or the
 *  pixel's values) at four points of it. */
export function canvasPicture() {
  const cv = document.getElementById('cv');
  const c = cv.getContext('2d');
  const at = (x, y) => {
    const [r, g, b] = c.getImageData(Math.floor(x), Math.floor(y), 1, 1).data;
    return r > 160 && g < 90 && b < 90 ? 'red' : b > 160 && r < 90 ? 'blue' : `${r},${g},${b}`;
  };
  const w = cv.width, h = cv.height;
  return { size: `${w}x${h}`, left: at(w * 0.15, h / 2), right: at(w * 0.85, h / 2), top: at(w / 2, h * 0.15), bottom: at(w / 2, h * 0.85) };
}

/** Checks the page's decoder lines: each refusal moves one step down the
 *  ladder (own codec, level 5.1, level 4.0 on the GPU, then own codec on the
 *  CPU), and the last configuration is the one that stands. */
export function assertLadder(lines) {
  const configured = lines.filter((l) => l.startsWith('decoder configured '));
  const refused = lines.filter((l) => l.startsWith('decoder refused '));
  assert.ok(configured.length > 0, lines.join('\n'));
  const own = configured[0].match(/stream (avc1\.[0-9a-f]{6})\)/)[1];
  const pc = own.slice(5, 9);
  const ladder = [[own, 'GPU'], [`avc1.${pc}33`, 'GPU'], [`avc1.${pc}28`, 'GPU'], [own, 'CPU']];
  assert.equal(configured.length, refused.length + 1, lines.join('\n'));
  configured.forEach((l, i) => assert.equal(l, `decoder configured ${ladder[i][0]} (${ladder[i][1]}, stream ${own})`));
  refused.forEach((l, i) => assert.ok(l.startsWith(`decoder refused ${ladder[i][0]} prefer-hardware: `), l));
  return configured.at(-1);
}
