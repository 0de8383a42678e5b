// The texts a user can meet say what is true on Linux: no Windows, UAC,
// WebView2, Edge, UsbDk, Zadig, libusbK, libusb-win32 and its filter driver,
// WinUSB, Microsoft Store, a USB driver to install or repair (Linux needs
// none: the user lacks USB access), an administrator (here it is root),
// taskbar, .exe, "tarvex" as a command or tarvex-log.txt. Scanned are the
// embedded web files (everything under web/ but the fonts, comments removed)
// and every string literal of src/ outside src/platform/windows/, adjacent
// literals joined, so a sentence split over lines is read whole. The few
// texts kept on purpose are listed below, and each must still be found.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname, extname, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cppLiterals, webText } from './source_texts.mjs';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// [what it names, pattern]
const WINDOWS_ONLY = [
  ['Windows', /\bWindows\b|ویندوز/],
  ['UAC', /\bUAC\b/],
  ['WebView2', /webview/i],
  // "microsoft-edge" is Edge's program name on Linux too, one of the browsers looked for.
  ['Edge', /\bEdge\b/],
  ['UsbDk', /usbdk/i],
  ['Zadig', /zadig/i],
  ['libusbK', /libusbk/i],
  ['libusb-win32', /libusb-win32/i],
  ['WinUSB', /winusb/i],
  ["libusb-win32's filter driver", /libusb0 filter|filter driver|driver filter|filter installed/i],
  ['Microsoft', /microsoft(?!-edge\b)|مایکروسافت/i],
  ['taskbar', /task\s*bar|تسک‌?بار/i],
  ['.exe', /\.exe\b/i],
  ['.sys/.dll', /\w\.(sys|dll)\b/i],
  ['pnputil', /pnputil/i],
  ['System32', /system32|%SystemRoot%/i],
  ['tarvex', /tarvex/i],
  // A kernel driver, named as such, is a true Linux word and passes.
  ['USB driver', /USB[ -]drivers?\b|درایور(‌های)? USB/i],
  ['install driver', /\binstall(ing|ed)?( the| a)? drivers?\b|نصب درایور/i],
  ['repair driver', /\brepair(ing|ed)?( the| a)? drivers?\b|تعمیر درایور/i],
  ['administrator', /administrator|دسترسی مدیر|مدیر سیستم/i],
];

// Kept as they are, each with the file it lives in. A listed text that is no
// longer found fails too, so the list never outlives its reason.
const KEPT = [
  // The conflict table's row for the older program, and the process names by
  // which its running copies are found and ended.
  ['src/app/gui/conflicts.cpp', 'tarvex'],
  ['src/app/gui/conflicts.cpp', 'Tarvex (نسخه‌ی قدیمی)'],
  ['src/app/drivers/instances.cpp', 'tarvex'],
  // Other programs' process names in the conflict table, matched as they are.
  ['src/app/gui/conflicts.cpp', 'itunes.exe'],
  ['src/app/gui/conflicts.cpp', 'usbdk'],
  ['src/app/gui/conflicts.cpp', 'UsbDk'],
  // Driver names that tell another program's hold on the iPhone, compared, never shown.
  ['src/aoa/apple_drivers.cpp', 'usbdk'],
  ['src/aoa/apple_drivers.cpp', 'libusbk'],
  // Still accepted so that older scripts keep working; it does nothing here
  // and the usage no longer shows it.
  ['src/app/console/command_line.cpp', '--no-usbdk'],
  // The windows' browser profiles live in this folder of the data folder.
  ['src/app/gui/window/native_windows.cpp', 'webview'],
  // The menu title keeps its product name.
  ['src/app/console/console.cpp', /^\n Tarvex 0\.9\.0 \u2014 iPhone\/iPad -> Linux over USB\n/],
];

// The TARVEX_* environment variables keep their names.
const stripKept = (text) => text.replace(/\bTARVEX_[A-Z0-9_]+\b/g, '');

function* files(dir, exts) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* files(p, exts);
    else if (exts.has(extname(p))) yield p;
  }
}

function userTexts() {
  const texts = [];   // {file, line, text}
  for (const f of files(join(top, 'web'), new Set(['.html', '.js', '.css', '.svg']))) {
    const file = relative(top, f).split(sep).join('/');
    const ext = extname(f);
    webText(readFileSync(f, 'utf8'), ext).split('\n').forEach((text, n) => texts.push({ file, line: n + 1, text }));
  }
  for (const f of files(join(top, 'src'), new Set(['.cpp', '.h', '.hpp', '.cc', '.in']))) {
    const file = relative(top, f).split(sep).join('/');
    if (file.startsWith('src/platform/windows/')) continue;
    // Header names in #include lines are file names, not texts.
    const src = readFileSync(f, 'utf8').replace(/^[ \t]*#[ \t]*include\b.*$/gm, '');
    for (const { line, text } of cppLiterals(src)) texts.push({ file, line, text });
  }
  return texts;
}

function keptBy(file, text) {
  return KEPT.findIndex(([f, t]) => f === file && (typeof t === 'string' ? text === t : t.test(text)));
}

test('the C++ literal reader joins adjacent literals and skips comments and characters', () => {
  const src = 'f("a" // x "no"\n  "b\\n", \'"\', R"(c"d)"); /* "no" */ g(u8"\\u2014")';
  assert.deepEqual(cppLiterals(src).map((l) => [l.line, l.text]), [[1, 'ab\n'], [2, 'c"d'], [2, '\u2014']]);
  assert.equal(webText('a // b\nc = "http://x" /* d */', '.js'), 'a \nc = "http://x"        ');
});

test('no user-visible text names a Windows-only thing', () => {
  const texts = userTexts();
  for (const f of ['web/assets/i18n.js', 'web/settings.html', 'src/app/console/command_line.cpp', 'src/app/drivers/cmd_setup.cpp'])
    assert.ok(texts.some((t) => t.file === f), `${f} was read`);

  const found = [];
  const used = new Set();
  for (const { file, line, text } of texts) {
    const kept = keptBy(file, text);
    if (kept >= 0) { used.add(kept); continue; }
    const plain = stripKept(text);
    for (const [what, re] of WINDOWS_ONLY)
      if (re.test(plain)) found.push(`${file}:${line}: ${what}: ${text.trim().slice(0, 160)}`);
  }
  assert.deepEqual(found, []);
  assert.deepEqual(KEPT.filter((_, i) => !used.has(i)), [], 'every kept text is still there');
});
