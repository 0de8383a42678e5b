// The mirror page ends on the newest frame decoded, painted for the latest
// look (the settings and the size it is shown at), however frames, the
// painter's pictures, display refreshes and look changes interleave, and it
// never draws an older frame after a newer one: first in orders that the
// test sets step by step, then on a phone-sized H.264 feed while the page's
// size and settings change every few milliseconds. A screenshot waiting for
// the painter is saved even when the painter fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startPageServer, feedMessage } from './page_server.mjs';
import { launch, openPage, waitFor } from './browser.mjs';
import { twoColourClip, accessUnits, tempDir, ffmpeg } from './clips.mjs';
import { drawProbe } from './draw_probe.mjs';

let browser, tmp, small, phone;
before(async () => {
  tmp = tempDir();
  const clip = join(tmp.dir, 'two.h264');
  twoColourClip(clip);
  small = accessUnits(clip);
  // A moving phone-sized picture: every frame is another picture.
  const big = join(tmp.dir, 'phone.h264');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=1170x2532:r=4:d=10', '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '0',
    '-g', '1000', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', big]);
  phone = accessUnits(big);
  browser = await launch();
});
after(async () => { await browser.close(); tmp.remove(); });

// Runs before the page's scripts: one painter worker, so a picture is one
// message, and its pictures, like the page's display refreshes, are held
// until the test lets each through, so that the test sets the order of
// frames, pictures, refreshes and look changes. `busy` puts chunks in the
// decoder's queue as a decoder falling behind has them.
function holdPainter() {
  Object.defineProperty(navigator, 'hardwareConcurrency', { value: 2 });
  const pictures = [], refreshes = [];
  let open = false, busy = 0;
  const BaseWorker = window.Worker;
  window.Worker = class extends BaseWorker {
    constructor(...args) {
      super(...args);
      super.onmessage = (e) => (open ? this.handler(e) : pictures.push([this, e]));
    }
    set onmessage(f) { this.handler = f; }
    get onmessage() { return this.handler; }
  };
  const queue = Object.getOwnPropertyDescriptor(VideoDecoder.prototype, 'decodeQueueSize').get;
  Object.defineProperty(VideoDecoder.prototype, 'decodeQueueSize', { get() { return queue.call(this) + busy; } });
  const refresh = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (f) => (open ? refresh(f) : refreshes.push(f));
  window.held = {
    pictures: () => pictures.length,
    paint() { const [w, e] = pictures.shift(); w.handler(e); },
    fail() {
      const [w, e] = pictures.shift();
      e.data.bitmap.close();
      w.handler({ data: { error: 'painter failed' } });
    },
    refresh() { for (const f of refreshes.splice(0)) f(performance.now()); },
    busy(on) { busy = on ? 3 : 0; },
    release() {
      open = true;
      busy = 0;
      while (pictures.length) this.paint();
      for (const f of refreshes.splice(0)) refresh(f);
    },
  };
}

// Runs in the page: nothing is in the workers, painted or waiting for a
// refresh, so nothing more reaches the canvas until something new comes.
const idle = () => !painting && !painted && !refreshPending;

// Runs in the page: the frame on the canvas, whether a frame still waits for
// the painter, and whether the canvas shows the current look.
const shown = () => ({ stamp: lastFrame && lastFrame.timestamp, waiting: nextFrame !== null, current: drawnLook === currentLook() });

/** The server of one page, with `actions`, which sends the frames of units
 *  one at a time, each with a time stamp of its own, and sends all sent so
 *  far again when the page asks for the group of pictures again (as it does
 *  on each step down the decoder ladder). */
async function feedServer(units, actions = {}) {
  const sent = [];
  const srv = await startPageServer({ settings: { volume: 0.5 }, actions, onResync: (c) => { for (const m of sent) srv.sendBinary(c, m); } });
  let stamp = 0;
  srv.stamps = [];
  srv.sendFrame = () => {
    stamp = Math.max(Date.now() * 1000, stamp + 1);
    const u = units[srv.stamps.length];
    srv.stamps.push(stamp);
    sent.push(feedMessage(1, u.key, u.data, BigInt(stamp)));
    srv.sendBinary(srv.viewers()[0], sent.at(-1));
    return stamp;
  };
  return srv;
}

/** A page of srv with `init` and the draw probe (which wraps what init
 *  finds), once it has taken the stored settings and its size. */
async function mirrorPage(srv, init = []) {
  const page = await openPage(browser, srv.url + '/', [init, drawProbe].flat());
  await waitFor(() => srv.viewers().length === 1);
  await waitFor(() => page.evaluate(() => settings.volume === 0.5 && shownW > 0));
  return page;
}

const decoded = (page, stamp) => waitFor(() => page.evaluate((s) => window.__probe.out.some((o) => o[2] === s), stamp));

/** Checks that the page drew frames oldest first and ends on the newest sent,
 *  drawn for the current look. */
async function assertEndsOnNewest(page, srv, what) {
  const name = (s) => (s === null ? 'none' : `F${srv.stamps.indexOf(s) + 1}`);
  const drawn = (await page.evaluate(() => window.__probe.drawn.map((d) => d[2]))).map(name);
  const got = await page.evaluate(shown);
  assert.deepEqual({ ...got, stamp: name(got.stamp) }, { stamp: name(srv.stamps.at(-1)), waiting: false, current: true },
    `${what}: frames drawn ${drawn}`);
  assert.deepEqual(drawn, [...new Set(drawn)].sort((a, b) => a.slice(1) - b.slice(1)), `${what}: frames drawn ${drawn}`);
}

// Each case's steps: `frame` sends the next frame and waits until it is
// decoded; `paint` hands the page the painter's oldest picture and `fail` a
// failure in its place; `refresh` runs the display refresh the page waits
// for; `mirror` and `narrower` change the look (the mirror setting, a canvas
// 60 % narrower); `busy` gives the decoder chunks waiting. The rest then runs
// as it comes.
const CASES = [
  ['F1 and F2 in the workers, a mirror toggle, then F3',
    ['frame', 'frame', 'paint', 'refresh', 'mirror', 'frame', 'paint', 'refresh']],
  ['F1 and F2 in the workers, a narrower canvas, then F3',
    ['frame', 'frame', 'paint', 'refresh', 'narrower', 'frame', 'paint', 'refresh']],
  ['a newer frame painted while an older one waits to be painted again',
    ['frame', 'frame', 'paint', 'mirror', 'refresh', 'busy', 'paint', 'refresh']],
  ['the painter fails on F2 while F1 waits to be painted again',
    ['frame', 'frame', 'paint', 'mirror', 'fail']],
  ['the painter fails on F2 while F1 waits for its refresh',
    ['frame', 'frame', 'paint', 'fail']],
  ['the painter fails on the shown frame painted again for a new look',
    ['frame', 'paint', 'refresh', 'mirror', 'fail']],
];

test('whatever the order of frames, pictures, refreshes and look changes, the page ends on the newest frame', async () => {
  for (const [what, steps] of CASES) {
    const srv = await feedServer(small);
    const page = await mirrorPage(srv, holdPainter);
    try {
      const heldPicture = () => waitFor(() => page.evaluate(() => held.pictures() > 0));
      const step = {
        frame: () => decoded(page, srv.sendFrame()),
        paint: async () => { await heldPicture(); await page.evaluate(() => held.paint()); },
        fail: async () => { await heldPicture(); await page.evaluate(() => held.fail()); },
        refresh: () => page.evaluate(() => held.refresh()),
        busy: () => page.evaluate(() => held.busy(true)),
        mirror: async () => {
          srv.broadcastText({ type: 'settings', settings: { mirror: true } });
          await waitFor(() => page.evaluate(() => settings.mirror === true));
        },
        narrower: async () => {
          const before = await page.evaluate(() => shownW);
          await page.setViewportSize({ width: 512, height: 720 });
          await waitFor(() => page.evaluate((w) => shownW < w, before));
        },
      };
      for (const s of steps) await step[s]();
      await page.evaluate(() => held.release());
      await waitFor(() => page.evaluate(idle));
      await assertEndsOnNewest(page, srv, what);
      assert.deepEqual(page.errors, [], what);
    } finally { await page.close(); await srv.close(); }
  }
});

test('a screenshot asked for while a picture is in the workers is saved when the painter fails on that picture', async () => {
  let png = null;
  const srv = await feedServer(small, { screenshot: (body) => { png = body; return [200, '/p/Corvane-1.png']; } });
  const page = await mirrorPage(srv, holdPainter);
  try {
    await decoded(page, srv.sendFrame());
    await waitFor(() => page.evaluate(() => held.pictures() > 0));
    await page.evaluate(() => { held.paint(); held.refresh(); });
    await decoded(page, srv.sendFrame());
    await page.keyboard.press('KeyS');
    await waitFor(() => page.evaluate(() => held.pictures() > 0));
    await page.evaluate(() => held.fail());
    await waitFor(() => page.evaluate(() => document.getElementById('toast').textContent === 'عکس ذخیره شد: /p/Corvane-1.png'));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [64, 48]);
    await page.evaluate(() => held.release());
    await waitFor(() => page.evaluate(idle));
    await assertEndsOnNewest(page, srv, 'after the failure');
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});

test('on a phone-sized H.264 feed whose page size and settings change every few milliseconds, the page ends on the newest frame', async () => {
  const srv = await feedServer(phone);
  const page = await mirrorPage(srv);
  try {
    const SIZES = [{ width: 1280, height: 720 }, { width: 512, height: 720 }, { width: 900, height: 500 }];
    for (let run = 1; run <= 6; run++) {
      // The page's size as fast as the browser takes it, the settings every few milliseconds.
      let changing = true, sizes = 0, looks = 0;
      const look = () => ({ mirror: looks % 2 === 0, rotate: 90 * (looks % 4) });
      const changes = Promise.all([
        (async () => { while (changing) await page.setViewportSize(SIZES[++sizes % SIZES.length]); })(),
        (async () => {
          while (changing) {
            looks++;
            srv.broadcastText({ type: 'settings', settings: look() });
            await new Promise((r) => setTimeout(r, 4));
          }
        })(),
      ]);
      // Six frames now and then, as a phone sends them when its screen
      // changes: a few sizes and settings come between two of them.
      for (let k = 0; k < 6; k++) {
        srv.sendFrame();
        const [sizesThen, looksThen] = [sizes, looks];
        await waitFor(() => sizes >= sizesThen + 3 && looks >= looksThen + 3);
      }
      await decoded(page, srv.stamps.at(-1));
      changing = false;
      await changes;
      // The last settings again, with a mark that shows the page has taken them.
      srv.broadcastText({ type: 'settings', settings: { ...look(), volume: run / 10 } });
      await waitFor(() => page.evaluate((v) => {
        const box = cv.getBoundingClientRect();
        return settings.volume === v && shownW === Math.round(box.width * devicePixelRatio)
          && shownH === Math.round(box.height * devicePixelRatio);
      }, run / 10));
      await waitFor(() => page.evaluate(idle));
      await assertEndsOnNewest(page, srv, `run ${run}, ${sizes} sizes and ${looks} settings`);
    }
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});
