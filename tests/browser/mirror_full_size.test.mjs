// The mirror view on the real program with a phone-sized picture (1170x2532,
// 60 frames a second, a key frame every 60), in Chromium without a GPU: the
// time from the program sending a frame to the page drawing it stays bounded,
// the canvas holds no more pixels than it shows, screenshots keep the
// picture's own size, and a recording started meanwhile gets this page's
// microphone at once. Runs inside its own namespaces (CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openPage } from './browser.mjs';
import { tempDir, ffmpeg } from './clips.mjs';
import { startGui, api, ORIGIN } from './gui_program.mjs';
import { drawProbe, takeProbe, percentile, between } from './draw_probe.mjs';

let browser, tmp, fake;
before(async () => {
  tmp = tempDir();
  const clip = join(tmp.dir, 'phone.h264');
  const tone = join(tmp.dir, 'tone.pcm');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=1170x2532:r=60:d=4', '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '0',
    '-g', '60', '-keyint_min', '60', '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', clip]);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=4:sample_rate=48000', '-ac', '2', '-f', 's16le', tone]);
  fake = clip + ',' + tone;
  browser = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});
after(async () => { await browser.close(); tmp.remove(); });

const pngSize = (file) => { const b = readFileSync(file); return [b.readUInt32BE(16), b.readUInt32BE(20)]; };

async function screenshotFile(page) {
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.keyboard.press('KeyS');
  const handle = await page.waitForFunction(() => (document.getElementById('toast').textContent.match(/(\/\S+\.png)$/) || [])[1],
    null, { timeout: 20000 });
  return handle.jsonValue();
}

test('a phone-sized picture is drawn with bounded latency, at the shown size, and saved at its own size', async () => {
  const gui = await startGui({ fake, settings: { recMic: true } });
  try {
    const page = await openPage(browser, ORIGIN + '/', () => {
      window.micAskedAt = 0;
      const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (c) => { window.micAskedAt = window.micAskedAt || Date.now(); return ask(c); };
    });
    await page.addInitScript(drawProbe);
    await page.reload();
    await page.waitForFunction(() => lastFrame !== null, null, { timeout: 60000 });
    await page.waitForTimeout(3000);   // past the replay of the cached group of pictures
    await takeProbe(page);

    const from = Date.now();
    await page.waitForTimeout(20000);
    const to = Date.now();
    const { drawn } = await takeProbe(page);
    const all = between(drawn, from, to);
    assert.ok(all.length >= 40, `${all.length} frames drawn in 20 s`);
    const p95 = percentile(all, 95);
    assert.ok(p95 < 500, `send -> drawn p95 ${p95.toFixed(0)} ms`);
    const first = percentile(between(drawn, from, from + 5000), 50), last = percentile(between(drawn, to - 5000, to), 50);
    assert.ok(last <= first + 100, `send -> drawn p50 ${first.toFixed(0)} ms in the first 5 s, ${last.toFixed(0)} ms in the last`);

    // The stage of a 1280x720 page shows the picture at about 310x670.
    const canvas = await page.evaluate(() => [cv.width, cv.height]);
    assert.ok(canvas[1] < 2532 && Math.abs(canvas[0] - (canvas[1] * 1170) / 2532) <= 1, `canvas ${canvas}`);

    assert.deepEqual(pngSize(await screenshotFile(page)), [1170, 2532]);
    await api('settings', JSON.stringify({ rotate: 90 }));
    await page.waitForFunction(() => settings.rotate === 90);
    assert.deepEqual(pngSize(await screenshotFile(page)), [2532, 1170]);

    // The program pushes the recording state before it answers the action.
    await api('record');
    const answered = Date.now();
    await page.waitForFunction(() => window.micAskedAt > 0, null, { timeout: 10000 });
    const asked = await page.evaluate(() => window.micAskedAt);
    assert.ok(asked - answered < 500, `microphone asked for ${asked - answered} ms after the recording started`);
    await page.waitForFunction(() => mic !== null, null, { timeout: 10000 });
    await api('record');
    assert.deepEqual(page.errors, []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});
