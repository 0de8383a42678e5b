// Headless Chromium on a small page served by the feed under test decodes,
// with WebCodecs, the frames that the hub sends from the test source: first
// the cached group of pictures (replayed), then live frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, openPage } from './browser.mjs';

function startFeed(clip, home) {
  const server = spawn(process.env.FEED_SERVER, [process.env.FEED_PAGE], {
    env: { ...process.env, TARVEX_FAKE: clip, HOME: home, LOCALAPPDATA: home, XDG_DATA_HOME: home },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  let out = '';
  server.stdout.on('data', (d) => { out += d; });
  const said = (pattern) => new Promise((resolve, reject) => {
    server.stdout.on('data', () => { const m = out.match(pattern); if (m) resolve(m); });
    exited.then((code) => reject(new Error(`feed server ended with ${code}: ${out}`)));
  });
  const port = said(/PORT (\d+)/).then((m) => Number(m[1]));
  // The hub holds part of a group of pictures, which a page joining now is sent first.
  const cached = said(/CACHED/);
  return { server, port, cached, exited };
}

test('Chromium decodes the replayed and the live frames of the feed', async () => {
  assert.ok(process.env.FEED_SERVER && process.env.FEED_PAGE, 'run through ctest');
  const dir = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
  const clip = join(dir, 'clip.h264');
  // One ten-second group of pictures, so the page joins in the middle of it.
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
    '-i', 'testsrc=size=320x240:rate=60:duration=10', '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p',
    '-x264-params', 'keyint=600', '-f', 'h264', clip]);
  assert.equal(made.status, 0, String(made.stderr));

  const feed = startFeed(clip, dir);
  let browser;
  try {
    const port = await feed.port;
    await feed.cached;
    browser = await launch();
    const page = await openPage(browser, `http://127.0.0.1:${port}/test/live`);
    await page.waitForFunction(() => window.result.decoded >= 90 || window.result.errors.length > 0);
    const r = await page.evaluate(() => window.result);
    assert.deepEqual(r.errors, []);
    assert.equal(r.firstIsKey, true, 'the replay starts at a key frame');
    assert.ok(r.replayed > 1, `replayed ${r.replayed}`);
    assert.ok(r.live > 1, `live ${r.live}`);
    assert.ok(r.decoded >= 90, `decoded ${r.decoded}`);
  } finally {
    if (browser) await browser.close();
    feed.server.stdin.end();
    assert.equal(await feed.exited, 0);
    rmSync(dir, { recursive: true, force: true });
  }
});
