// The dictionary script on the real pages: T, the prefix rule, the option
// that reads "High" where the same Persian word is "Top", English pages
// without Persian text left, outside text never rewritten, and outside text
// read left to right on Persian pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { launch, openPage, persianLeft, waitFor } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('T, the prefix rule and the option "High" in English', async () => {
  const srv = await startPageServer({ lang: 'en' });
  const page = await openPage(browser, srv.url + '/settings?tab=rec');
  try {
    await page.waitForFunction(() => document.querySelector('select[data-key=recQuality]'));
    const r = await page.evaluate(() => {
      const el = document.createElement('div');
      document.body.append(el);
      el.textContent = 'عکس ذخیره شد: /home/u/Pictures/Corvane/گوشی.png';
      return new Promise((done) => setTimeout(() => done({
        en: window.EN,
        whole: T(' — دوباره تلاش می\u200cشود…'),
        unknown: T('متنی که در فرهنگ نیست'),
        prefixByT: T('عکس ذخیره شد: /x'),
        observed: el.textContent,
        composed: T('کپی شد: ') + 'http://127.0.0.1/view',
        saved: T.text('ذخیره شد: /v/Corvane-1.mp4'),
        rawKept: T.text('فایل نهایی ساخته نشد؛ فایل\u200cهای خام ماندند: /v/Corvane-1.video.ts'),
        lost: T.text('ضبط دیگر نوشته نمی\u200cشود (آنچه تا اینجا ضبط شده می\u200cماند): /v/a.wav: write: No space left on device'),
        high: document.querySelector('select[data-key=recQuality] option[value=high]').textContent,
        top: [...document.querySelectorAll('.row .label')].map((e) => e.textContent).filter((t) => t === 'Top'),
        title: document.title,
      }), 50));
    });
    assert.deepEqual(r, {
      en: true,
      whole: ' — retrying…',
      unknown: 'متنی که در فرهنگ نیست',
      prefixByT: 'عکس ذخیره شد: /x',     // T looks up whole keys only
      observed: 'Screenshot saved: /home/u/Pictures/Corvane/گوشی.png',
      composed: 'Copied: http://127.0.0.1/view',
      saved: 'Saved: /v/Corvane-1.mp4',
      rawKept: 'The final file could not be made; the raw files are kept: /v/Corvane-1.video.ts',
      lost: 'The recording can no longer be written (what was recorded so far is kept): /v/a.wav: write: No space left on device',
      high: 'High',
      top: ['Top'],
      title: 'Corvane — Settings',
    });
  } finally { await page.close(); await srv.close(); }
});

test('Persian pages are left as written', async () => {
  const srv = await startPageServer({ lang: 'fa' });
  const page = await openPage(browser, srv.url + '/settings');
  try {
    await page.waitForFunction(() => document.querySelector('#tabs button'));
    const r = await page.evaluate(() => ({
      en: window.EN, t: T('خطا'), text: T.text('عکس ذخیره شد: /x'), title: document.title,
      dir: document.documentElement.dir, tab: document.querySelector('#tabs button').textContent,
    }));
    assert.deepEqual(r, { en: false, t: 'خطا', text: 'عکس ذخیره شد: /x', title: 'Corvane — تنظیمات', dir: 'rtl', tab: 'عمومی' });
  } finally { await page.close(); await srv.close(); }
});

const status = (s) => ({ type: 'status', msg: '', fps: 30, kbps: 4000, recording: false, saving: false, version: '0.9.0',
  auto: true, admin: true, device: { name: 'iPhone', serial: '', pid: 0 }, silentFails: 0, conflicts: null,
  mirrorOpen: false, native: false, ...s });
const STATUSES = [
  status({ state: 'idle', device: null }), status({ state: 'waiting', silentFails: 1 }),
  status({ state: 'connecting', msg: 'android:switching' }), status({ state: 'streaming', streamSecs: 3, recording: true, recSecs: 2, recBytes: 10 }),
  status({ state: 'reconnecting' }), status({ state: 'error', msg: 'libusb0 filter missing' }),
  status({ state: 'error', msg: 'the iPhone did not answer' }), status({ state: 'error', msg: 'x', conflicts: ['iTools (نصب\u200cشده)'] }),
  status({ state: 'error', msg: 'x', conflicts: ['iTools'] }), status({ state: 'error', msg: 'boom' }),
];

test('English pages keep no Persian text in any state', async () => {
  const srv = await startPageServer({ lang: 'en' });
  try {
    for (const path of ['/app', '/', '/view', '/settings']) {
      const page = await openPage(browser, srv.url + path);
      // Once what the page asks for at load has come and been shown.
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await page.evaluate(persianLeft), [], `${path} at load`);
      if (path !== '/settings') {
        for (const s of STATUSES) {
          // The toast first: once the status shows, the toast has been handled too.
          srv.broadcastText({ type: 'toast', text: 'ذخیره شد: /home/u/Videos/Corvane/Corvane-1.mp4' });
          srv.broadcastText(s);
          await page.waitForFunction((want) => {
            const cur = typeof last !== 'undefined' ? last : status;
            return cur && cur.state === want.state && cur.msg === want.msg
              && JSON.stringify(cur.conflicts) === JSON.stringify(want.conflicts);
          }, s);
          assert.deepEqual(await page.evaluate(persianLeft), [], `${path} in ${s.state} ${s.msg}`);
        }
      }
      assert.deepEqual(page.errors, [], path);
      await page.close();
    }
  } finally { await srv.close(); }
});

test('outside text is never translated, and the observer settles', async () => {
  const srv = await startPageServer({ lang: 'en' });
  const page = await openPage(browser, srv.url + '/app');
  try {
    await page.waitForFunction(() => typeof render === 'function');
    // A device named like a dictionary key keeps its name.
    await page.evaluate((s) => render(s), status({ state: 'streaming', device: { name: 'گوشی', serial: '', pid: 0 } }));
    assert.equal(await page.textContent('#devName'), 'گوشی');
    // A Persian text without an entry is written once and then left alone:
    // the dictionary's observer takes the write before a task that follows
    // it, so a rewrite of its own would be recorded before the marker is.
    const writes = await page.evaluate(() => new Promise((done) => {
      const el = document.createElement('p');
      const marker = document.createElement('p');
      document.body.append(el, marker);
      let n = 0;
      new MutationObserver((rs) => {
        for (const r of rs) {
          if (r.target === marker) done(n);
          else n++;
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      el.textContent = 'متنی که در فرهنگ نیست';
      setTimeout(() => { marker.textContent = 'marker'; });
    }));
    assert.equal(writes, 1);
  } finally { await page.close(); await srv.close(); }
});

// Each character of an element's text, in text order, with the left and
// right edges of its glyph on the screen (runs in the page).
function glyphs(selector) {
  const out = [];
  const walk = document.createTreeWalker(document.querySelector(selector), NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) {
    const n = walk.currentNode;
    for (let i = 0; i < n.length; i++) {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const b = r.getBoundingClientRect();
      out.push([n.data[i], b.left, b.right]);
    }
  }
  return out;
}

// Where the visible characters of `part` sit: their left edges in text
// order, and the stretch of the line they cover.
function placeOf(laidOut, part) {
  const at = laidOut.map((g) => g[0]).join('').indexOf(part);
  assert.ok(at >= 0, `${part} in ${laidOut.map((g) => g[0]).join('')}`);
  const shown = laidOut.slice(at, at + part.length).filter(([c, l, r]) => c.trim() && r > l);
  return { lefts: shown.map((g) => g[1]), from: Math.min(...shown.map((g) => g[1])), to: Math.max(...shown.map((g) => g[2])) };
}

// On a Persian page the parts of a line (given in text order) come right to
// left, and those marked so read left to right inside it.
async function assertRightToLeft(page, selector, parts) {
  const laidOut = await page.evaluate(glyphs, selector);
  let before = null;
  for (const [part, leftToRight] of parts) {
    const p = placeOf(laidOut, part);
    if (leftToRight) assert.ok(p.lefts.every((l, i) => i === 0 || l > p.lefts[i - 1]), `${part} left to right: ${p.lefts}`);
    if (before) assert.ok(p.to <= before.from, `${part} left of the part before it`);
    before = p;
  }
}

test('paths, URLs, errors and the recording figures read left to right on every Persian page', async () => {
  const refusal = '/usr/bin/pkexec: No such file or directory';
  const srv = await startPageServer({ lang: 'fa', actions: { setup: () => [500, refusal + '\n'] } });
  try {
    const app = await openPage(browser, srv.url + '/app');
    await app.waitForFunction(() => typeof render === 'function');
    await waitFor(() => srv.state.clients.size === 1);
    const path = '/home/u/Videos/Corvane/Corvane-1.mp4';
    srv.broadcastText({ type: 'toast', text: 'ذخیره شد: ' + path });
    await app.waitForFunction((t) => document.getElementById('toast').textContent.endsWith(t), path);
    await assertRightToLeft(app, '#toast', [['ذخیره شد', false], [path, true]]);
    const msg = '/dev/bus/usb/001/004: Permission denied';
    await app.evaluate((s) => render(s), status({ state: 'error', msg, auto: true }));
    await assertRightToLeft(app, '#alertText', [[msg, true], ['دوباره تلاش', false]]);
    await app.close();

    const mirror = await openPage(browser, srv.url + '/');
    await waitFor(() => srv.viewers().length === 1);
    srv.broadcastText(status({ state: 'error', msg, auto: true }));
    await mirror.waitForFunction((t) => document.getElementById('ovHint').textContent.startsWith(t), msg);
    await assertRightToLeft(mirror, '#ovHint', [[msg, true], ['دوباره تلاش', false]]);
    const shot = '/home/u/Pictures/Corvane/Corvane-1.png';
    srv.broadcastText({ type: 'toast', text: 'عکس ذخیره شد: ' + shot });
    await mirror.waitForFunction((t) => document.getElementById('toast').textContent.endsWith(t), shot);
    await assertRightToLeft(mirror, '#toast', [['عکس ذخیره شد', false], [shot, true]]);
    srv.broadcastText(status({ state: 'streaming', recording: true, recSecs: 14, recBytes: 5.1e6 }));
    await mirror.waitForFunction(() => document.getElementById('rec').textContent === '00:14 · 5.1 MB');
    await assertRightToLeft(mirror, '#rec', [['00:14', true], ['5.1 MB', true]]);
    await mirror.close();

    // The settings page's folders, the address for OBS and a refusal passed on.
    const settings = await openPage(browser, srv.url + '/settings?tab=rec');
    await settings.waitForFunction(() => document.querySelector('.path').textContent !== '');
    for (const folder of ['/home/u/Videos/Corvane', '/home/u/Pictures/Corvane']) {
      await assertRightToLeft(settings, 'section[data-tab=rec]', [[folder, true]]);
    }
    await settings.click('#tabs button[data-tab=adv]');
    await assertRightToLeft(settings, 'section[data-tab=adv]', [[srv.url + '/view', true]]);
    await settings.click('#tabs button[data-tab=general]');
    await settings.click('text=نصب برای دستگاه وصل\u200cشده');
    await settings.waitForFunction((t) => document.getElementById('toast').textContent === t, refusal);
    await assertRightToLeft(settings, '#toast', [[refusal, true]]);
    await settings.close();
  } finally { await srv.close(); }
});
