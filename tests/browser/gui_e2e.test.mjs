// The pages on the real program: `corvane gui` without windows plays a
// two-colour clip and a 1 kHz tone as its test source, and headless Chromium
// shows the mirror view, the clean view and the main page. Runs inside its
// own network namespace (CMakeLists.txt), where port 8765 is free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, openPage, persianLeft } from './browser.mjs';
import { twoColourClip, tempDir, ffmpeg, assertLadder, canvasPicture } from './clips.mjs';
import { startGui, until, ORIGIN } from './gui_program.mjs';

let browser, tmp, fake;
before(async () => {
  tmp = tempDir();
  const clip = join(tmp.dir, 'two.h264');
  const tone = join(tmp.dir, 'tone.pcm');
  twoColourClip(clip, { secs: 4 });
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=1000:duration=4:sample_rate=48000', '-ac', '2', '-f', 's16le', tone]);
  fake = clip + ',' + tone;
  browser = await launch();
});
after(async () => { await browser.close(); tmp.remove(); });

const pageLines = (log) => log.split('\n').map((l) => l.match(/ \[INFO\] page: (.*)$/)).filter(Boolean).map((m) => m[1]);

test('the mirror view decodes the program feed down the decoder ladder, plays its sound and keeps the clean view bare', async () => {
  const gui = await startGui({ fake });
  try {
    const page = await openPage(browser, ORIGIN + '/');
    await page.waitForFunction(() => lastFrame !== null);
    const picture = await page.evaluate(canvasPicture);
    assert.equal(picture.size, '64x48');
    assert.equal(picture.left, 'red');
    assert.equal(picture.right, 'blue');

    const last = assertLadder(await until(() => {
      const lines = pageLines(gui.log()).filter((l) => l.startsWith('decoder '));
      return lines.some((l) => l.includes('(CPU') || l.includes('(GPU')) && lines;
    }, 'decoder lines'));
    assert.equal(await page.evaluate(() => mode), last.includes('(CPU') ? 'CPU' : 'GPU');

    // The worklet reports what it played five seconds after it started.
    const start = await until(() => pageLines(gui.log()).find((l) => l.startsWith('audio start: ')), 'the audio-start line');
    const m = start.match(/^audio start: in (\d+\.\d{3}) out (\d+\.\d{3}) gain (\S+)$/);
    assert.ok(m, start);
    assert.ok(Number(m[2]) > 0, start);

    const clean = await openPage(browser, ORIGIN + '/view', () => {
      window.micAsks = 0;
      navigator.mediaDevices.getUserMedia = () => { window.micAsks++; return Promise.reject(new Error('no')); };
    });
    await clean.waitForFunction(() => lastFrame !== null);
    const bare = await clean.evaluate(() => ({
      shown: [...document.querySelectorAll('button, input, #hud, #ovHint')].filter((e) => e.checkVisibility()).map((e) => e.id),
      mic: window.micAsks,
      size: [cv.width, cv.height],
    }));
    assert.deepEqual(bare, { shown: [], mic: 0, size: [64, 48] });
    assert.deepEqual([...page.errors, ...clean.errors], []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

for (const lang of ['fa', 'en']) {
  test(`the main page follows the program's status (${lang})`, async () => {
    const gui = await startGui({ fake, settings: { lang } });
    try {
      const page = await openPage(browser, ORIGIN + '/app');
      // A status counts the frames since the one before: on a busy machine,
      // which plays the clip slower than its rate, as few as one.
      await page.waitForFunction(() => last && last.state === 'streaming' && last.fps > 0);
      const got = await page.evaluate(() => ({
        chip: document.getElementById('chip').textContent,
        name: document.getElementById('devName').textContent,
        fps: Number(document.getElementById('fps').textContent),
        statusFps: last.fps,
        main: document.getElementById('main').textContent,
        stop: document.getElementById('stop').disabled,
        version: document.getElementById('ver').textContent,
        dir: document.documentElement.dir,
      }));
      // A later status on a busy machine may count fewer frames than the first:
      // the figure shown is the one of the status in hand.
      const { statusFps, ...shown } = got;
      assert.deepEqual({ ...shown, fps: got.fps > 0 && got.fps === Math.round(statusFps) }, {
        chip: lang === 'en' ? 'Streaming' : 'در حال پخش',
        name: 'iPhone (test)',
        fps: true,
        main: lang === 'en' ? 'Show picture' : 'نمایش تصویر',
        stop: false,
        version: 'v0.9.0',
        dir: lang === 'en' ? 'ltr' : 'rtl',
      });
      if (lang === 'en') assert.deepEqual(await page.evaluate(persianLeft), []);
      assert.deepEqual(page.errors, []);
    } finally {
      assert.equal(await gui.stop(), 0);
    }
  });
}
