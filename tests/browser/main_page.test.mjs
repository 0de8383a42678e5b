// The main page against a stand-in server: what each status shows in both
// languages, the alert rows, the main button, and outside text kept as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startPageServer, WEB } from './page_server.mjs';
import { launch, openPage, waitFor, countNavigations } from './browser.mjs';
import { cppLiterals } from './source_texts.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const base = { type: 'status', msg: '', fps: 0, kbps: 0, recording: false, saving: false, version: '0.9.0',
  auto: true, admin: false, device: null, silentFails: 0, conflicts: null, mirrorOpen: false, native: false };
const iphone = { name: 'iPhone 15', serial: 'x', pid: 0x12a8 };

// The status message that the capture gives for a driver problem, as the
// program's source words it, found by the phrase the page looks for: the
// page's test and the program's text cannot drift apart unseen.
const captureTexts = cppLiterals(readFileSync(join(WEB, '..', 'src', 'app', 'gui', 'capture.cpp'), 'utf8')).map((l) => l.text);
function programMessage(phrase) {
  const found = captureTexts.filter((t) => t.includes(phrase));
  assert.equal(found.length, 1, `one message of the capture holds "${phrase}"`);
  return found[0].replace('{}', 'USB\\VID_05AC&PID_12A8\\S1||libusbk');
}

// Each case: a status and what the page shows, [Persian, English]. An alert
// is checked whole in English and by its opening in Persian.
const CASES = [
  { name: 'idle without a device', s: { state: 'idle' },
    chip: ['متوقف', 'Stopped'], main: ['شروع اتصال', 'Connect'], mainOff: true, stopOff: true,
    dev: ['دستگاهی وصل نیست', 'No device connected'], alert: null },
  { name: 'waiting, one silent capture', s: { state: 'waiting', silentFails: 1 },
    chip: ['منتظر دستگاه', 'Waiting for device'], mainOff: true,
    alert: ['آیفون جواب نمی‌دهد.', 'The iPhone does not answer. Unlock it and stay on the home screen (tap Trust if asked). Corvane will try again by itself.'], button: ['تلاش دوباره', 'Try again'] },
  { name: 'waiting, two silent captures', s: { state: 'waiting', silentFails: 2 },
    alert: ['آیفون/آیپد در جلسه‌ی قبلی گیر کرده', 'The iPhone/iPad is stuck in an earlier session and does not answer. Restart the device, unlock it and reconnect the cable.'] },
  { name: 'streaming hides silence and conflicts', s: { state: 'streaming', silentFails: 2, conflicts: ['X'], device: iphone, fps: 59.6, kbps: 2500, streamSecs: 3725.4, recording: true },
    chip: ['در حال پخش', 'Streaming'], main: ['نمایش تصویر', 'Show picture'], mainOff: false, stopOff: false,
    dev: ['iPhone 15', 'iPhone 15'], line: ['اتصال: کابل USB · در حال ضبط', 'Connection: USB cable · recording'],
    figs: ['60', '2.5', '1:02:05'], alert: null },
  { name: 'streaming with the mirror window open', s: { state: 'streaming', device: iphone, mirrorOpen: true, streamSecs: 65 },
    main: ['پنجره‌ی تصویر باز است', 'Picture window is open'], figs: ['0', '0.0', '01:05'] },
  { name: 'connecting', s: { state: 'connecting', device: { name: '', serial: '', pid: 0 } },
    chip: ['در حال اتصال', 'Connecting'], main: ['در حال اتصال…', 'Connecting…'], mainOff: true, stopOff: false,
    dev: ['دستگاه اپل', 'Apple device'], figs: ['—', '—', '—'] },
  { name: 'error without a device, run as root', s: { state: 'error', msg: 'session failed: usb: boom', auto: true, admin: true },
    chip: ['خطا', 'Error'], mainOff: false, stopOff: true, root: ['اجرا با دسترسی root', 'Running as root'],
    alert: ['session failed: usb: boom — دوباره تلاش می‌شود…', 'session failed: usb: boom — retrying…'] },
  { name: 'Android phone being prepared', s: { state: 'connecting', msg: 'android:switching' },
    alert: ['در حال آماده‌سازی گوشی اندروید…', 'Preparing the Android phone… If the phone asks “Open Corvane?”, confirm.'], button: ['پوشه‌ی برنامه‌ی اندروید', 'Android app folder'], action: 'folder?what=apk' },
  { name: 'Android app instructions', s: { state: 'streaming', msg: 'android:phoneapp' },
    alert: ['روی گوشی، برنامه‌ی Corvane باز می‌شود', 'The Corvane app opens on the phone: tap “Start”, then “Entire screen”. If the app is not installed, copy Corvane-Android.apk from the program folder to the phone and install it.'] },
  { name: 'no USB access for screen capture', s: { state: 'error', msg: programMessage('no USB access for screen capture') },
    alert: ['دسترسی USB آیفون روی این کامپیوتر آماده نیست', "The iPhone's USB access is not set up on this PC, so the iPhone sends no picture (Apple's own drivers are not needed on Linux). Click “Repair USB access”, enter your password when the system asks for it, then unplug and replug the cable."], button: ['تعمیر دسترسی USB', 'Repair USB access'], action: 'setup' },
  { name: 'kernel driver replaced', s: { state: 'error', msg: programMessage('replaced by another program') },
    alert: ['برنامه‌ی دیگری (مثل DouWan) اتصال USB آیفون را در اختیار گرفته', "Another program (such as DouWan) took over the iPhone's USB connection, so the iPhone sends no picture. Click “Repair USB access”, enter your password when the system asks for it, then unplug and replug the cable."], button: ['تعمیر دسترسی USB', 'Repair USB access'] },
  { name: 'Android phone without USB access', s: { state: 'error', msg: 'android: the phone is connected, but USB access to it has not been granted yet (udev rule)' },
    alert: ['گوشی اندروید به دسترسی USB نیاز دارد', 'The Android phone needs USB access (once per phone). Click “Grant USB access” and enter your password when the system asks for it; keep the cable connected.'], button: ['دادن دسترسی USB', 'Grant USB access'], action: 'setup' },
  { name: 'installed conflicting programs', s: { state: 'error', msg: 'x', conflicts: ['iTools (نصب‌شده)', 'Apple Devices'] },
    alert: ['این برنامه‌ها روی کامپیوتر نصب هستند و حتی وقتی بسته‌اند آیفون را در اختیار می‌گیرند: iTools، Apple Devices.', 'These programs are installed and take over the iPhone even when closed: iTools, Apple Devices. Uninstall them with your system\'s software manager, restart the PC, then connect the iPhone.'], action: 'start' },
  { name: 'running conflicting programs', s: { state: 'waiting', conflicts: ['iTools', 'AnyTrans'] },
    alert: ['این برنامه‌ها همزمان باز هستند و ممکن است آیفون را در اختیار گرفته باشند: iTools، AnyTrans.', 'These programs are running and may be holding the iPhone: iTools, AnyTrans. Close them completely (also quit them from their icon next to the clock, if they have one), then unplug and replug the cable.'] },
  { name: 'no USB access yet', s: { state: 'error', msg: 'the iPhone/iPad is connected, but USB access to it has not been granted yet (udev rule)', device: iphone },
    alert: ['دسترسی USB به این دستگاه هنوز داده نشده است (فقط یک بار لازم است).', 'USB access to this device has not been granted yet (needed once). Once it is granted, unplug and replug the cable.'], button: ['دادن دسترسی USB', 'Grant USB access'] },
];

async function shown(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      chip: t('chip'), main: t('main'), mainOff: document.getElementById('main').disabled,
      stopOff: document.getElementById('stop').disabled, dev: t('devName'), line: t('devLine'),
      figs: [t('fps'), t('mbps'), t('dur')],
      alert: document.getElementById('alert').classList.contains('hidden') ? null : t('alertText'),
      button: t('alertBtn'),
      root: document.getElementById('admin').classList.contains('hidden') ? null : t('admin'),
    };
  });
}

for (const [li, lang] of [[0, 'fa'], [1, 'en']]) {
  test(`main page renders every status row (${lang})`, async () => {
    const srv = await startPageServer({ lang });
    const page = await openPage(browser, srv.url + '/app');
    try {
      await page.waitForFunction(() => document.readyState === 'complete');
      for (const c of CASES) {
        const s = { ...base, ...c.s };
        await page.evaluate((st) => render(st), s);
        const got = await shown(page);
        for (const f of ['chip', 'main', 'dev', 'line', 'button']) if (c[f]) assert.equal(got[f], c[f][li], `${c.name}: ${f}`);
        assert.equal(got.root, c.root ? c.root[li] : null, `${c.name}: root note`);
        for (const f of ['mainOff', 'stopOff']) if (f in c) assert.equal(got[f], c[f], `${c.name}: ${f}`);
        if (c.figs) assert.deepEqual(got.figs, c.figs, `${c.name}: figures`);
        if (c.alert === null) assert.equal(got.alert, null, `${c.name}: no alert`);
        else if (c.alert) {
          if (lang === 'en') assert.equal(got.alert, c.alert[1], `${c.name}: alert`);
          else assert.ok(got.alert.startsWith(c.alert[0]), `${c.name}: alert ${got.alert}`);
        }
        if (c.action) {
          const n = srv.state.requests.length;
          await page.click('#alertBtn');
          await waitFor(() => srv.state.requests.length > n);
          assert.equal(reqName(srv.state.requests.at(-1)), c.action, `${c.name}: action`);
        }
      }
      assert.deepEqual(page.errors, []);
    } finally { await page.close(); await srv.close(); }
  });
}

function reqName(r) { const q = r.query.toString(); return r.name + (q ? '?' + q : ''); }

test('main button: error without a device starts a capture; streaming opens the mirror window', async () => {
  const srv = await startPageServer({ actions: { start: () => [500, 'busy\n'] } });
  const page = await openPage(browser, srv.url + '/app');
  try {
    await page.waitForFunction(() => typeof render === 'function');
    await page.evaluate((s) => render(s), { ...base, state: 'error', msg: 'x' });
    await page.click('#main');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'busy');
    await page.evaluate((s) => render(s), { ...base, state: 'streaming', device: iphone });
    await page.click('#main');
    await waitFor(() => srv.state.requests.some((r) => reqName(r) === 'window?name=mirror'));
  } finally { await page.close(); await srv.close(); }
});

test('a settings message with another language reloads the main page; one without it, or with "auto", does not', async () => {
  const srv = await startPageServer({ lang: 'fa' });
  const page = await openPage(browser, srv.url + '/app', countNavigations);
  try {
    await waitFor(() => srv.state.clients.size === 1);
    await page.evaluate(() => { window.marker = 1; });
    srv.broadcastText({ type: 'settings', settings: { volume: 0.5 } });
    srv.broadcastText({ type: 'settings', settings: { lang: 'fa' } });
    srv.broadcastText({ type: 'settings', settings: { lang: 'auto' } });   // the defaults: not a language
    srv.broadcastText({ type: 'toast', text: 'after the settings' });     // shown once they are handled
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'after the settings');
    assert.equal(await page.evaluate(() => window.navigations), 0);
    srv.state.settings.lang = 'en';
    srv.broadcastText({ type: 'settings', settings: { lang: 'en' } });
    await page.waitForFunction(() => window.marker === undefined && document.documentElement.lang === 'en');
    assert.equal(await page.textContent('#settings'), 'Settings');
  } finally { await page.close(); await srv.close(); }
});
