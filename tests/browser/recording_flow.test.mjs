// The mirror page's REC button against a stand-in server: the toast of each
// stage of the recording, and the program's word on how a recording ended,
// which a stage's toast never covers, whichever of the two arrives first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { launch, openPage, waitFor } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const status = (s) => ({ type: 'status', state: 'streaming', msg: '', recording: false, saving: false, auto: true, device: null, ...s });
const NOTHING = 'چیزی ضبط نشد: از گوشی تصویری نیامد';

// Each case: whether a recording runs when REC is clicked, the toast the
// program sends before its answer (or none), and what the page shows once it
// has handled the answer, in Persian and in English.
const CASES = [
  { name: 'stopped, the outcome first', recording: true, first: NOTHING,
    shown: [NOTHING, 'Nothing was recorded: no picture came from the phone'] },
  { name: 'stopped, the outcome later', recording: true, first: null, shown: ['در حال ساختن فایل…', 'Saving the file…'] },
  { name: 'started', recording: false, first: null, shown: ['ضبط شروع شد', 'Recording started'] },
  { name: 'started, the writing failed at once', recording: false, first: 'ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): /v/a.video.ts: write: No space left on device',
    shown: ['ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): /v/a.video.ts: write: No space left on device',
      'The recording can no longer be written (what was recorded so far is kept): /v/a.video.ts: write: No space left on device'] },
];

for (const [lang, i] of [['fa', 0], ['en', 1]]) {
  test(`REC: a stage's toast never covers how the recording ended (${lang})`, async () => {
    let page;
    let c;   // the case being run
    const srv = await startPageServer({
      lang,
      actions: {
        // Like the program when finishing is quick: the outcome goes out,
        // and is shown, before the answer.
        record: async () => {
          if (c.first) {
            srv.broadcastText({ type: 'toast', text: c.first });
            await page.waitForFunction((t) => document.getElementById('toast').textContent === t, c.shown[i]);
          }
          return [200, 'ok'];
        },
      },
    });
    page = await openPage(browser, srv.url + '/');
    try {
      await waitFor(() => srv.viewers().length === 1);
      // The answers to REC the page has handled: counted a task after each,
      // once what the page does on it has run.
      await page.evaluate(() => {
        const ask = api;
        window.recordAnswers = 0;
        api = (name, body) => {
          const p = ask(name, body);
          if (name === 'record') p.finally(() => setTimeout(() => window.recordAnswers++, 0)).catch(() => {});
          return p;
        };
      });
      for (c of CASES) {
        srv.broadcastText(status({ recording: c.recording }));
        await page.waitForFunction((r) => status.recording === r, c.recording);
        const answers = await page.evaluate(() => recordAnswers);
        await page.click('#rec');
        await page.waitForFunction((n) => recordAnswers > n, answers);
        assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), c.shown[i], c.name);
      }
      assert.deepEqual(page.errors, []);
    } finally { await page.close(); await srv.close(); }
  });
}
