// H.264 test clips made with ffmpeg's libx264 and cut into access units the
// way the live feed sends them.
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

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-pages-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
