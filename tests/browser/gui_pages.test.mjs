// The settings and mirror pages on the real program (`corvane gui` without
// windows, playing a two-colour clip): settings stored in its settings.json,
// Cancel, Restore defaults and language reloads; a screenshot stored in the
// user's pictures; a fake microphone reaching a recording. Runs inside its own
// network namespace (CMakeLists.txt), where port 8765 is free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openPage } from './browser.mjs';
import { twoColourClip, tempDir, ffmpeg, toneHz } from './clips.mjs';
import { startGui, api, ask, until, ORIGIN } from './gui_program.mjs';

let browser, tmp, clip;
before(async () => {
  tmp = tempDir();
  clip = join(tmp.dir, 'two.h264');
  twoColourClip(clip, { secs: 4 });
  const tone = join(tmp.dir, 'mic.wav');
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=1000:duration=30:sample_rate=48000', '-ac', '1', tone]);
  browser = await launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${tone}`]);
});
after(async () => { await browser.close(); tmp.remove(); });

/** The program's settings file as it stands; {} while it is not (fully) written. */
function stored(gui) {
  try { return JSON.parse(readFileSync(join(gui.dataDir, 'settings.json'), 'utf8')); } catch { return {}; }
}

const holds = (gui, want) => () => Object.entries(want).every(([k, v]) => stored(gui)[k] === v);

/** The settings page with its settings POSTs counted in page.posts. */
async function openSettings(tab) {
  const page = await openPage(browser, ORIGIN + '/settings?tab=' + tab, () => {
    window.close = () => { window.wasClosed = true; };
  });
  page.posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/settings') page.posts.push(r.postData());
  });
  // The controls show the stored values once the page has read them.
  await page.waitForFunction(() => document.querySelector('input[data-key=brightness]') !== null);
  await page.waitForLoadState('networkidle');
  return page;
}

test('settings changed in the page are stored by the program and shown again on a new page', async () => {
  const gui = await startGui({ fake: clip });
  try {
    const page = await openSettings('picture');
    await page.fill('input[data-key=brightness]', '120');
    await page.selectOption('select[data-key=fit]', 'fill');
    await page.click('.seg[data-key=rotate] button[data-value="90"]');
    await page.click('#tabs button[data-tab=rec]');
    await page.click('label:has(input[data-key=recMic])');
    await page.selectOption('select[data-key=recFormat]', 'mkv');
    const want = { brightness: 120, fit: 'fill', rotate: 90, recMic: true, recFormat: 'mkv' };
    await until(holds(gui, want), 'the settings file');
    const served = JSON.parse((await ask('GET', '/api/settings')).text);
    for (const [k, v] of Object.entries(want)) assert.equal(served[k], v, k);
    await page.close();

    const again = await openSettings('picture');
    assert.deepEqual(await again.evaluate(() => ({
      brightness: document.querySelector('input[data-key=brightness]').value,
      fit: document.querySelector('select[data-key=fit]').value,
      rotate: document.querySelector('.seg[data-key=rotate] button.on')?.dataset.value,
      recMic: document.querySelector('input[data-key=recMic]').checked,
      recFormat: document.querySelector('select[data-key=recFormat]').value,
    })), { brightness: '120', fit: 'fill', rotate: '90', recMic: true, recFormat: 'mkv' });
    assert.deepEqual([...page.errors, ...again.errors], []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

test('Cancel after several changes stores the values at load again in one post', async () => {
  const gui = await startGui({ fake: clip, settings: { brightness: 90, fit: 'cover', cropL: 5 } });
  try {
    const page = await openSettings('picture');
    await page.fill('input[data-key=brightness]', '110');
    await page.fill('input[data-key=brightness]', '130');
    await page.selectOption('select[data-key=fit]', 'fill');
    await page.fill('input[data-key=cropL]', '20');
    await page.click('#tabs button[data-tab=rec]');
    await page.click('label:has(input[data-key=recMic])');
    await until(holds(gui, { brightness: 130, fit: 'fill', cropL: 20, recMic: true }), 'the changes stored');
    const before = page.posts.length;
    await page.click('#cancel');
    await page.waitForFunction(() => window.wasClosed === true);
    assert.equal(page.posts.length, before + 1, 'one post restores everything');
    await until(holds(gui, { brightness: 90, fit: 'cover', cropL: 5, recMic: false }), 'the values at load stored');
    assert.deepEqual(page.errors, []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

test('after Restore defaults the pages stay in the user\'s language and a brightness change reloads nothing', async () => {
  const gui = await startGui({ fake: clip, settings: { lang: 'en', recFormat: 'mov', brightness: 70 } });
  try {
    const mirror = await openPage(browser, ORIGIN + '/');
    await mirror.waitForFunction(() => settings.brightness === 70);
    const page = await openSettings('picture');
    await Promise.all([mirror, page].map((p) => p.evaluate(() => { window.marker = 1; })));
    await page.click('#restore');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Defaults restored');
    await until(holds(gui, { lang: 'en', recFormat: 'mp4', brightness: 100 }), 'the defaults with the language kept');
    await mirror.waitForFunction(() => settings.brightness === 100);

    await page.fill('input[data-key=brightness]', '125');
    await until(holds(gui, { brightness: 125 }), 'the brightness stored');
    await mirror.waitForFunction(() => settings.brightness === 125);
    for (const p of [mirror, page]) {
      assert.deepEqual(await p.evaluate(() => [window.marker, window.LANG]), [1, 'en']);
      assert.deepEqual(p.errors, []);
    }
    assert.equal(await page.title(), 'Corvane — Settings');
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

test('a language change reloads the settings and mirror pages into the new language', async () => {
  const gui = await startGui({ fake: clip, settings: { lang: 'fa' } });
  try {
    const mirror = await openPage(browser, ORIGIN + '/');
    const page = await openSettings('general');
    await Promise.all([mirror, page].map((p) => p.evaluate(() => { window.marker = 1; })));
    await page.selectOption('select[data-key=lang]', 'en');
    await page.waitForFunction(() => window.marker === undefined && document.title === 'Corvane — Settings');
    await page.waitForFunction(() => document.querySelector('select[data-key=lang]')?.value === 'en');
    await mirror.waitForFunction(() => window.marker === undefined && window.LANG === 'en');
    assert.equal(stored(gui).lang, 'en');
    assert.equal(await mirror.evaluate(() => document.documentElement.dir), 'ltr');
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

/** Width and height from a PNG's header. */
function pngSize(file) {
  const b = readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG', file);
  return `${b.readUInt32BE(16)}x${b.readUInt32BE(20)}`;
}

test('a screenshot from the mirror page is stored in the user\'s pictures at the picture\'s size', async () => {
  const gui = await startGui({ fake: clip });
  try {
    const page = await openPage(browser, ORIGIN + '/');
    await page.waitForFunction(() => lastFrame !== null);
    await page.click('#shot');
    const line = await until(() => gui.log().match(/ \[INFO\] screenshot: (.*\.png)$/m), 'the screenshot line');
    const dir = join(gui.home, 'Pictures', 'Corvane');
    assert.equal(line[1], join(dir, readdirSync(dir)[0]));
    assert.equal(pngSize(line[1]), '64x48');
    await page.waitForFunction((p) => document.getElementById('toast').textContent.endsWith(p), line[1]);
    assert.deepEqual(page.errors, []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});

/** Bytes of microphone sound the recording under way holds so far. */
function micBytes(gui) {
  const dir = join(gui.home, 'Videos', 'Corvane');
  try {
    return readdirSync(dir).filter((f) => f.endsWith('.mic.wav')).reduce((n, f) => n + statSync(join(dir, f)).size, 0);
  } catch { return 0; }
}

test('a fake microphone reaches a recording started through the record action', async () => {
  // No device sound: what the file holds is the microphone's alone.
  const gui = await startGui({ fake: clip, settings: { recMic: true } });
  try {
    const page = await openPage(browser, ORIGIN + '/');
    await page.waitForFunction(() => lastFrame !== null);
    await api('record');
    await page.waitForFunction(() => mic !== null);
    // A few seconds of the microphone's sound (48 kHz, two 16-bit channels) in the recording.
    await until(() => micBytes(gui) > 44 + 3 * 48000 * 4, 'three seconds of microphone sound');
    await api('record');
    const saved = await until(() => gui.log().match(/ \[INFO\] recording saved: (\S+)/), 'the saved recording');
    const file = saved[1];
    const streams = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', file]).stdout.toString();
    assert.deepEqual(streams.trim().split('\n').sort(), ['audio', 'video']);
    const pcm = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-ac', '1', '-ar', '48000', '-f', 's16le', '-']).stdout;
    assert.ok(pcm.length > 48000 * 2, `${pcm.length} bytes of sound`);
    const sound = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length >> 1);
    const middle = sound.subarray(sound.length >> 2, (sound.length * 3) >> 2);
    const hz = toneHz(middle, 48000), loud = middle.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    assert.ok(loud > 1000, `level ${loud}`);
    assert.ok(Math.abs(hz - 1000) < 50, `${hz} Hz`);
    assert.deepEqual(page.errors, []);
  } finally {
    assert.equal(await gui.stop(), 0);
  }
});
