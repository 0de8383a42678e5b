// Persian words that need a zero-width non-joiner (U+200C) between their
// parts. The joined spellings below are the forms our texts must not hold;
// the pages, the dictionary and the program's own messages use the same
// bytes, so a sentence that one of them looks for is found.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const JOINED = [
  'میشود', 'میشوند', 'نمیشود', 'نمیدهد', 'میدهد', 'نمیفرستد', 'میفرستد', 'نمیکند', 'میکند', 'میکشد',
  'میگیرند', 'برمیگردد', 'دکمهی', 'صفحهی', 'پنجرهی', 'تمامصفحه', 'برنامهی', 'پوشهی', 'جلسهی',
  'ادامهی', 'حاشیهی', 'آینهی', 'نسخهی', 'ضبطها', 'عکسها', 'برنامهها', 'پنجرهها', 'لبهها', 'گزارشها',
  'آنها', 'بیتاخیر', 'آمادهسازی', 'نصبشده', 'وصلشده', 'ضبطشده', 'کوچکشده', 'ریاستارت', 'پیشفرض',
  'میانبرها', 'بهروزرسانی', 'بهزودی', 'کوچکتر', 'عیبیابی', 'تسکبار', 'وبکم', 'بستهاند',
  'فایلها', 'میماند',
];
const TEXT = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.cpp', '.h', '.hpp', '.cc', '.txt', '.json', '.in']);

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else if (TEXT.has(extname(p))) yield p;
  }
}

test('web/ and src/ hold no Persian word with its non-joiner lost', () => {
  const found = [];
  const scanned = [];
  for (const root of ['web', 'src']) {
    for (const f of files(join(top, root))) {
      scanned.push(f.slice(top.length + 1));
      const text = readFileSync(f, 'utf8');
      for (const w of JOINED) if (text.includes(w)) found.push(`${f.slice(top.length + 1)}: ${w}`);
    }
  }
  assert.deepEqual(found, []);
  assert.ok(scanned.includes(join('web', 'assets', 'i18n.js')), 'the pages were read');
});
