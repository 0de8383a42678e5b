// The settings page against a stand-in server: every control stores its key
// on its own, posts go out one after another, Cancel restores the values seen
// at load in one post, and a language change reloads once it is stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { launch, openPage, waitFor, countNavigations } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const settingsPosts = (srv) => srv.state.requests.filter((r) => r.name === 'settings' && r.body !== '')
  .map((r) => (r.query.get('reset') ? 'reset' : JSON.parse(r.body)));


// The settings page once it shows the stored settings and the program's
// information, so that a later read cannot undo what a test changes.
async function open(srv, tab, init) {
  const page = await openPage(browser, srv.url + '/settings' + (tab ? '?tab=' + tab : ''), init);
  await page.waitForFunction(() => Object.keys(snap).length > 0 && document.getElementById('navVer').textContent !== '');
  return page;
}

// Each control, how to change it, and the value it must post.
const CONTROLS = [
  ['general', 'fullscreenOnStart', (p) => p.click('label:has(input[data-key=fullscreenOnStart])'), true],
  ['general', 'fsCover', (p) => p.click('label:has(input[data-key=fsCover])'), true],
  ['general', 'rememberPos', (p) => p.click('label:has(input[data-key=rememberPos])'), false],
  ['general', 'topmost', (p) => p.click('label:has(input[data-key=topmost])'), true],
  ['general', 'runAtStartup', (p) => p.click('label:has(input[data-key=runAtStartup])'), true],
  ['ios', 'autoConnect', (p) => p.click('label:has(input[data-key=autoConnect])'), false],
  ['ios', 'openMirrorAuto', (p) => p.click('label:has(input[data-key=openMirrorAuto])'), false],
  ['ios', 'audioMode', (p) => p.click('.seg[data-key=audioMode] button[data-value=video]'), 'video'],
  ['ios', 'androidPhoneSound', (p) => p.click('.seg[data-key=androidPhoneSound] button[data-value=on]'), 'on'],
  ['ios', 'gaming', (p) => p.click('label:has(input[data-key=gaming])'), true],
  ['ios', 'showStats', (p) => p.click('label:has(input[data-key=showStats])'), true],
  ['picture', 'brightness', (p) => p.fill('input[data-key=brightness]', '120'), 120],
  ['picture', 'contrast', (p) => p.fill('input[data-key=contrast]', '80'), 80],
  ['picture', 'saturation', (p) => p.fill('input[data-key=saturation]', '0'), 0],
  ['picture', 'rotate', (p) => p.click('.seg[data-key=rotate] button[data-value="270"]'), 270],
  ['picture', 'orient', (p) => p.click('.seg[data-key=orient] button[data-value=landscape]'), 'landscape'],
  ['picture', 'mirror', (p) => p.click('label:has(input[data-key=mirror])'), true],
  ['picture', 'fit', (p) => p.selectOption('select[data-key=fit]', 'fill'), 'fill'],
  ['picture', 'cropT', (p) => p.fill('input[data-key=cropT]', '2.5'), 2.5],
  ['picture', 'cropB', (p) => p.fill('input[data-key=cropB]', '45'), 45],
  ['picture', 'cropR', (p) => p.fill('input[data-key=cropR]', '10'), 10],
  ['picture', 'cropL', (p) => p.fill('input[data-key=cropL]', '0.5'), 0.5],
  ['picture', 'hideBar', (p) => p.click('label:has(input[data-key=hideBar])'), true],
  ['rec', 'recQuality', (p) => p.selectOption('select[data-key=recQuality]', 'low'), 'low'],
  ['rec', 'recFps', (p) => p.selectOption('select[data-key=recFps]', '30'), 30],
  ['rec', 'recRes', (p) => p.selectOption('select[data-key=recRes]', '720'), 720],
  ['rec', 'recFormat', (p) => p.selectOption('select[data-key=recFormat]', 'mkv'), 'mkv'],
  ['rec', 'recMic', (p) => p.click('label:has(input[data-key=recMic])'), true],
  ['adv', 'sendReports', (p) => p.click('label:has(input[data-key=sendReports])'), false],
];

test('every control posts its own key and shows the stored value after a reload', async () => {
  const srv = await startPageServer({ settings: { cropT: 1 } });
  let page = await open(srv);
  try {
    for (const [tab, key, act, want] of CONTROLS) {
      await page.click(`#tabs button[data-tab=${tab}]`);
      const n = settingsPosts(srv).length;
      await act(page);
      await waitFor(() => settingsPosts(srv).length > n);
      assert.deepEqual(settingsPosts(srv).at(-1), { [key]: want }, key);
      assert.equal(srv.state.settings[key], want, key);
    }
    await page.close();
    // A fresh page shows what the store holds now.
    page = await open(srv);
    const shown = await page.evaluate(() => {
      const out = {};
      for (const el of document.querySelectorAll('[data-key]')) {
        const k = el.dataset.key;
        if (el.type === 'checkbox') out[k] = el.checked;
        else if (el.tagName === 'SELECT' || el.type === 'range') out[k] = el.value;
        else out[k] = el.querySelector('button.on') ? el.querySelector('button.on').dataset.value : null;
      }
      return out;
    });
    for (const [, key, , want] of CONTROLS) assert.equal(String(shown[key]), String(want), `${key} shown`);
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});

// Settings and buttons that do nothing here, each with the opening of its
// reason; the reports are off only in a build without a report service
// ("info" says so).
const UNAVAILABLE = [
  ['input[data-key=runAsAdmin]', ['همیشه با دسترسی root اجرا شود', 'Always run as root'], ['روی لینوکس در دسترس نیست: ', 'Not available on Linux: ']],
  ['input[data-key=sendReports]', ['ارسال خودکار گزارش خطا', 'Send error reports automatically'], ['در این نسخه در دسترس نیست: ', 'Not available in this build: ']],
  ['button:text-is("ارسال گزارش"), button:text-is("Send report")', ['ارسال گزارش مشکل', 'Report a problem'], ['در این نسخه در دسترس نیست: ', 'Not available in this build: ']],
];
// The program's answer to a report in a build without a report service.
const NO_REPORTS = 'این نسخه گزارش خطا نمی‌فرستد؛ برای گزارش مشکل، فایل گزارش برنامه را خودتان بفرستید: /d/log.txt';

for (const [li, lang] of [[0, 'fa'], [1, 'en']]) {
  test(`settings and buttons that do nothing here are shown off and disabled with their reason and post nothing (${lang})`, async () => {
    const srv = await startPageServer({
      lang, settings: { runAsAdmin: true, sendReports: true },
      info: { version: '0.9.0', media: '/m', shots: '/s', data: '/d', reports: false },
    });
    const page = await open(srv, 'adv');
    try {
      await page.waitForFunction(() => document.querySelector('input[data-key=sendReports]').disabled);
      for (const [ctl, label, why] of UNAVAILABLE) {
        const row = await page.locator(ctl).evaluate((el) => {
          const r = el.closest('.row');
          return { disabled: el.disabled, checked: !!el.checked, off: r.classList.contains('off'),
            label: r.querySelector('.label').textContent, hint: r.querySelector('.hint').textContent };
        });
        assert.deepEqual([row.disabled, row.checked, row.off], [true, false, true], `${ctl}: off, though stored on`);
        assert.equal(row.label, label[li]);
        assert.ok(row.hint.startsWith(why[li]), `${ctl}: ${row.hint}`);
        await page.locator(ctl).click({ force: true });
      }
      // A switch that works posts; the disabled controls clicked before it did not.
      await page.click('#tabs button[data-tab=general]');
      await page.click('label:has(input[data-key=topmost])');
      await waitFor(() => settingsPosts(srv).length > 0);
      assert.deepEqual(settingsPosts(srv), [{ topmost: true }]);
      assert.equal(srv.state.requests.filter((r) => r.name === 'report').length, 0);
    } finally { await page.close(); await srv.close(); }
  });

  test(`the answer to a report that cannot be sent is shown in the page's language (${lang})`, async () => {
    const srv = await startPageServer({ lang, actions: { report: () => [500, NO_REPORTS + '\n'] } });
    const page = await open(srv, 'adv');
    try {
      await page.click(`button:text-is("${li ? 'Send report' : 'ارسال گزارش'}")`);
      const want = li ? 'This build sends no error reports; to report a problem, send its log file yourself: /d/log.txt' : NO_REPORTS;
      await page.waitForFunction((t) => document.getElementById('toast').textContent === t, want);
    } finally { await page.close(); await srv.close(); }
  });

  test(`every two- and more-choice button shows its text on one line in the settings window (${lang})`, async () => {
    const srv = await startPageServer({ lang });
    const page = await browser.newPage({ viewport: { width: 880, height: 680 } });
    try {
      await page.goto(srv.url + '/settings');
      const cut = [];
      for (const tab of ['ios', 'picture']) {
        await page.click(`#tabs button[data-tab=${tab}]`);
        cut.push(...await page.evaluate(() => [...document.querySelectorAll('section:not(.hidden) .seg button')]
          .filter((b) => b.scrollWidth > b.clientWidth || b.scrollHeight > b.clientHeight
            || b.getBoundingClientRect().height > 40)
          .map((b) => b.textContent)));
      }
      assert.deepEqual(cut, []);
    } finally { await page.close(); await srv.close(); }
  });
}

test('posts go out one after another, so a dragged slider ends on its last value', async () => {
  // The first post is held back; the later ones must not overtake it.
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  const srv = await startPageServer({
    settingsDelay: async () => { if (first) { first = false; await held; } },
  });
  const page = await open(srv, 'picture', () => {
    window.settingsPostsMade = 0;
    const fetchNow = window.fetch;
    window.fetch = (url, o) => {
      if (url === '/api/settings' && o && o.method === 'POST') window.settingsPostsMade++;
      return fetchNow(url, o);
    };
  });
  try {
    for (const v of ['1', '2.5', '10']) await page.fill('input[data-key=cropL]', v);
    await page.waitForFunction(() => cur.cropL === 10);
    assert.equal(await page.evaluate(() => window.settingsPostsMade), 1, 'the later posts wait for the first');
    assert.equal(settingsPosts(srv).length, 1);
    release();
    await waitFor(() => settingsPosts(srv).length === 3);
    assert.deepEqual(settingsPosts(srv), [{ cropL: 1 }, { cropL: 2.5 }, { cropL: 10 }]);
    assert.equal(srv.state.settings.cropL, 10);
  } finally { await page.close(); await srv.close(); }
});

test('Cancel restores the values at load in one post, defaults for keys missing at load', async () => {
  const srv = await startPageServer({ settings: { brightness: 90, fit: 'cover' } });
  delete srv.state.settings.recMic;   // a store written before the key existed
  const page = await open(srv, 'picture', () => { window.close = () => { window.wasClosed = true; }; });
  try {
    await page.fill('input[data-key=brightness]', '110');
    await page.fill('input[data-key=brightness]', '130');
    await page.selectOption('select[data-key=fit]', 'fill');
    await page.click('#tabs button[data-tab=rec]');
    await page.click('label:has(input[data-key=recMic])');
    await waitFor(() => settingsPosts(srv).length === 4);
    await page.click('#cancel');
    await page.waitForFunction(() => window.wasClosed === true);
    assert.deepEqual(settingsPosts(srv).at(-1), { brightness: 90, fit: 'cover', recMic: false });
    assert.equal(settingsPosts(srv).length, 5);
  } finally { await page.close(); await srv.close(); }
});

test('a language change reloads once stored; Cancel before that posts nothing', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const srv = await startPageServer({ lang: 'fa', settingsDelay: async () => held });
  const page = await open(srv, 'general', [() => { window.close = () => { window.wasClosed = true; }; }, countNavigations]);
  try {
    await page.evaluate(() => { window.marker = 1; });
    await page.selectOption('select[data-key=lang]', 'en');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.wasClosed === true);
    await waitFor(() => settingsPosts(srv).length === 1);
    assert.equal(await page.evaluate(() => window.navigations), 0, 'no reload while the post is pending');
    assert.deepEqual(settingsPosts(srv), [{ lang: 'en' }], 'Cancel keeps the new language');
    release();
    await page.waitForFunction(() => window.marker === undefined && document.title === 'Corvane — Settings');
    await page.waitForFunction(() => document.querySelector('select[data-key=lang]')?.value === 'en');
  } finally { await page.close(); await srv.close(); }
});

test('Reset picture settings posts one key each; Restore defaults shows the reply', async () => {
  const srv = await startPageServer({ settings: { brightness: 70, mirror: true, cropL: 5, recFormat: 'mov' } });
  const page = await open(srv, 'picture');
  try {
    await page.click('text=بازنشانی تنظیمات تصویر');
    await waitFor(() => settingsPosts(srv).length === 11);
    const keys = settingsPosts(srv).map((o) => Object.keys(o));
    assert.ok(keys.every((k) => k.length === 1));
    assert.deepEqual(keys.flat().sort(), ['brightness', 'contrast', 'cropB', 'cropL', 'cropR', 'cropT', 'fit', 'mirror', 'orient', 'rotate', 'saturation']);
    assert.equal(srv.state.settings.recFormat, 'mov');
    await page.click('#restore');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'تنظیمات پیش\u200cفرض برگشت');
    assert.ok(settingsPosts(srv).includes('reset'));
    await page.click('#tabs button[data-tab=rec]');
    assert.equal(await page.inputValue('select[data-key=recFormat]'), 'mp4');
  } finally { await page.close(); await srv.close(); }
});

test('Restore defaults keeps the pages in the user\'s language without reloading them', async () => {
  const srv = await startPageServer({ lang: 'en', settings: { recFormat: 'mov' } });
  const mirror = await openPage(browser, srv.url + '/', countNavigations);
  const page = await open(srv, 'rec');
  try {
    await waitFor(() => srv.viewers().length === 1);
    await page.click('#restore');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Defaults restored');
    await waitFor(() => srv.state.settings.lang === 'en');
    assert.deepEqual(settingsPosts(srv).slice(-2), ['reset', { lang: 'en' }]);
    assert.equal(await page.inputValue('select[data-key=recFormat]'), 'mp4');
    // The mirror page has taken both echoes, the reset's and the language's.
    await mirror.waitForFunction(() => settings.recFormat === 'mp4' && settings.lang === 'en');
    assert.deepEqual(await mirror.evaluate(() => [window.navigations, window.LANG]), [0, 'en']);
  } finally { await page.close(); await mirror.close(); await srv.close(); }
});

test('driver, report and folder buttons call their actions and show the reply', async () => {
  const srv = await startPageServer({ actions: { removedriver: () => [500, 'pkexec refused\n'] } });
  const page = await open(srv, 'general');
  try {
    await page.click('text=نصب برای دستگاه وصل\u200cشده');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('وقتی سیستم رمز عبور را خواست، رمز خود را وارد کنید؛ بعد'));
    await page.click('button:text-is("حذف")');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'pkexec refused');
    await page.click('#tabs button[data-tab=adv]');
    await page.click('text=ارسال گزارش >> nth=-1');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'گزارش برای پشتیبانی فرستاده شد. ممنون!');
    await page.click('.row:has-text("پوشه\u200cی گزارش\u200cها") button');
    await page.click('#tabs button[data-tab=rec]');
    assert.equal(await page.textContent('.row:has-text("ویدیوها") .path'), '/home/u/Videos/Corvane');
    await page.click('.row:has-text("عکس\u200cها") button');
    await waitFor(() => srv.state.requests.filter((r) => r.name === 'folder').length === 2);
    const names = srv.state.requests.map((r) => r.name + (r.query.toString() ? '?' + r.query : ''));
    for (const want of ['setup', 'removedriver', 'report', 'folder?what=data', 'folder?what=shots']) assert.ok(names.includes(want), want);
    assert.equal(srv.state.requests.find((r) => r.name === 'report').body, '');
  } finally { await page.close(); await srv.close(); }
});

test('how a USB access run ended, known only later, comes as a toast over the live feed, in the page\'s language', async () => {
  const srv = await startPageServer({ lang: 'en' });
  const page = await open(srv, 'general');
  try {
    await waitFor(() => srv.state.clients.size === 1);
    await page.click('button:text-is("Install for the connected device")');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Enter your password'));
    srv.broadcastText({ type: 'status', state: 'error', msg: 'not for this page' });
    srv.broadcastText({ type: 'toast', text: 'دسترسی USB داده نشد: could not start elevated process (code 127): Error getting authority' });
    await page.waitForFunction(() => document.getElementById('toast').textContent
      === 'USB access was not granted: could not start elevated process (code 127): Error getting authority');
    assert.deepEqual(page.errors, []);
  } finally { await page.close(); await srv.close(); }
});
