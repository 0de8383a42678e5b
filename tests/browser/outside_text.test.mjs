// Text from outside the page (device names, toasts, error replies, folder
// paths) shows as text on every page and never becomes markup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { launch, openPage, waitFor } from './browser.mjs';

const EVIL = '<img src=x onerror="window.hacked=1">';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });


const markup = () => ({ hacked: window.hacked === 1, images: [...document.querySelectorAll('img')].filter((i) => i.getAttribute('src') === 'x').length });

for (const lang of ['fa', 'en']) {
  test(`a device name, a toast and an error stay text on the main and mirror pages (${lang})`, async () => {
    const srv = await startPageServer({ lang, actions: { start: () => [500, EVIL + '\n'], record: () => [500, EVIL + '\n'] } });
    try {
      for (const [path, nameId] of [['/app', 'devName'], ['/', 'devName']]) {
        const page = await openPage(browser, srv.url + path);
        await waitFor(() => srv.state.clients.size === 1);
        srv.broadcastText({ type: 'status', state: 'error', msg: EVIL, device: { name: EVIL, serial: '', pid: 0 }, auto: true, conflicts: [EVIL], version: '0.9.0' });
        await page.waitForFunction((id) => document.getElementById(id).textContent !== '', nameId);
        assert.equal(await page.textContent('#' + nameId), EVIL);
        const alertId = path === '/app' ? '#alertText' : '#ovHint';
        assert.ok((await page.textContent(alertId)).includes(EVIL), path + ' message');
        srv.broadcastText({ type: 'toast', text: 'ذخیره شد: ' + EVIL });
        await page.waitForFunction((t) => document.getElementById('toast').textContent.endsWith(t), EVIL);
        await page.click(path === '/app' ? '#main' : '#rec');
        await page.waitForFunction((t) => document.getElementById('toast').textContent === t, EVIL);
        // Markup would show as an image at once; its script only once the image fails to load.
        assert.deepEqual(await page.evaluate(markup), { hacked: false, images: 0 }, path);
        await page.close();
        await waitFor(() => srv.state.clients.size === 0);
      }
    } finally { await srv.close(); }
  });
}

test('folder paths and error replies stay text on the settings page', async () => {
  const srv = await startPageServer({
    info: { version: EVIL, media: EVIL, shots: EVIL, data: '/d' },
    actions: { setup: () => [500, EVIL + '\n'] },
  });
  try {
    const page = await openPage(browser, srv.url + '/settings?tab=rec');
    await page.waitForFunction((t) => document.querySelector('.path')?.textContent === t, EVIL);
    await page.click('#tabs button[data-tab=general]');
    await page.click('.row button >> nth=0');
    await page.waitForFunction((t) => document.getElementById('toast').textContent === t, EVIL);
    assert.ok((await page.textContent('#navVer')).endsWith(EVIL));
    assert.deepEqual(await page.evaluate(markup), { hacked: false, images: 0 });
    await page.close();
  } finally { await srv.close(); }
});
