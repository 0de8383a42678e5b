// Debian's Chromium, headless, the way every page test starts it.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required'];

export function launch(extra = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...extra] });
}

/** A page that records its uncaught errors in page.errors. */
export async function openPage(browser, url, init) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return page;
}

/** Runs in a page: every Arabic-script text left in the body's text, its
 *  three translated attributes and the title, but the language's own name. */
export function persianLeft() {
  const arabic = /[\u0600-\u06FF]/;
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) {
    const n = walk.currentNode;
    if (['SCRIPT', 'STYLE'].includes(n.parentElement.tagName)) continue;
    if (arabic.test(n.nodeValue) && n.nodeValue.trim() !== 'فارسی') out.push(n.nodeValue.trim());
  }
  for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
    for (const a of ['title', 'placeholder', 'aria-label']) {
      const v = el.getAttribute(a);
      if (v && arabic.test(v)) out.push(`${a}=${v}`);
    }
  }
  if (arabic.test(document.title)) out.push(`title ${document.title}`);
  return out;
}

/** Polls a condition of the test's own state until it holds. */
export async function waitFor(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}
