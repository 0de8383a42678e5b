// Debian's Chromium, headless, the way every page test starts it.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required'];

/** How long a test waits for what should come at once on an idle machine. */
export const WAIT_MS = 60000;

export function launch(extra = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...extra] });
}

/** A page that records its uncaught errors in page.errors, with the init
 *  script or scripts `init`. Its waits have room for a machine whose every
 *  core is busy. */
export async function openPage(browser, url, init = []) {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  for (const script of [init].flat()) await page.addInitScript(script);
  await page.goto(url);
  return page;
}

/** Init script: window.navigations counts the navigations the page starts,
 *  a reload included, at the moment each starts, so that a test can tell that
 *  none was started without waiting for one to finish. */
export function countNavigations() {
  window.navigations = 0;
  navigation.addEventListener('navigate', () => { window.navigations++; });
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

/** Polls a condition (of the test's own state, or an async one of a page's)
 *  until it holds; `what` says what was seen when it never does. */
export async function waitFor(cond, ms = WAIT_MS, what = () => '') {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out ${what()}`.trim());
    await new Promise((r) => setTimeout(r, 20));
  }
}
