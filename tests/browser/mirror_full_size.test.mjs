// The mirror view on the real program with a phone-sized picture (1170x2532,
// 60 frames a second, a key frame every 60), in Chromium without a GPU: new
// frames keep being drawn, the canvas holds no more pixels than it shows,
// screenshots keep the picture's own size, and a recording started meanwhile
// gets this page's microphone. How fast is bench/mirror_page_latency.mjs's
// question. Runs inside its own namespaces (CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openPage } from './browser.mjs';
import { tempDir, ffmpeg } from './clips.mjs';
import { startGui, api, ORIGIN } from './gui_program.mjs';
import { drawProbe } from './draw_probe.mjs';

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
  const handle = await page.waitForFunction(() => (document.getElementById('toast').textContent.match(/(\/\S+\.png)$/) || [])[1]);
  return handle.jsonValue();
}

test('a phone-sized picture keeps being drawn at the shown size and is saved at its own size', async () => {
  const gui = await startGui({ fake, settings: { recMic: true } });
  try {
    const page = await openPage(browser, ORIGIN + '/', drawProbe);
    await page.waitForFunction(() => lastFrame !== null);
    // Frames sent after the page took its first one: the clip goes on, not a picture held.
    const since = await page.evaluate(() => Date.now());
    await page.waitForFunction((t) => new Set(window.__probe.drawn.map(([, , stamp]) => stamp).filter((s) => s > t * 1000)).size >= 40, since);
    assert.deepEqual(await page.evaluate(() => [lastFrame.displayWidth, lastFrame.displayHeight]), [1170, 2532]);

    // The stage of a 1280x720 page shows the picture at about 310x670.
    const canvas = await page.evaluate(() => [cv.width, cv.height]);
    assert.ok(canvas[1] < 2532 && Math.abs(canvas[0] - (canvas[1] * 1170) / 2532) <= 1, `canvas ${canvas}`);

    assert.deepEqual(pngSize(await screenshotFile(page)), [1170, 2532]);
    await api('settings', JSON.stringify({ rotate: 90 }));
    await page.waitForFunction(() => settings.rotate === 90);
    assert.deepEqual(pngSize(await screenshotFile(page)), [2532, 1170]);

    await api('record');
    await page.waitForFunction(() => mic !== null);
    await api('record');
    assert.deepEqual(page.errors, []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});
