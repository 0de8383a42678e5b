// The program's own texts read from its sources: the string literals of a
// C++ file (adjacent literals joined) and the pages and scripts under web/
// with their comments removed.

const lineAt = (text, index) => text.slice(0, index).split('\n').length;

// The string literals of a C++ file with the line each starts on; comments,
// character literals and raw strings are understood, and literals that follow
// each other with only blanks or comments between are one text.
export function cppLiterals(src) {
  const out = [];
  let i = 0;
  let joined = null;   // {line, text} while adjacent literals are being joined
  let sinceLast = true;  // only blanks and comments since the last literal
  const flush = () => { if (joined) out.push(joined); joined = null; };
  const add = (at, text) => {
    if (joined && sinceLast) joined.text += text;
    else { flush(); joined = { line: lineAt(src, at), text }; }
    sinceLast = true;
  };
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') { i = src.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '/' && src[i + 1] === '*') { i = src.indexOf('*/', i + 2) + 2; if (i < 2) break; continue; }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 24));
    if (raw && (i === 0 || !/\w/.test(src[i - 1]))) {
      const end = `)${raw[1]}"`;
      const start = i + raw[0].length;
      const stop = src.indexOf(end, start);
      add(i, src.slice(start, stop));
      i = stop + end.length;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      let text = '';
      while (j < src.length && src[j] !== '"') {
        if (src[j] === '\\') {
          const n = src[j + 1];
          text += n === 'n' ? '\n' : n === 't' ? '\t' : n;
          if (n === 'u' || n === 'x') {   // \u2014 and \xNN stand for one character
            const hex = /^[0-9a-fA-F]+/.exec(src.slice(j + 2, j + (n === 'u' ? 6 : 4)))[0];
            text = text.slice(0, -1) + String.fromCodePoint(parseInt(hex, 16));
            j += hex.length;
          }
          j += 2;
        } else text += src[j++];
      }
      add(i, text);
      i = j + 1;
      continue;
    }
    if (c === "'" && !/[0-9a-fA-F]/.test(src[i - 1] ?? '')) {   // a character literal, not a digit separator
      i += src[i + 1] === '\\' ? src.indexOf("'", i + 3) + 1 - i : 3;
      sinceLast = false;
      continue;
    }
    if (!/\s/.test(c)) sinceLast = false;
    i++;
  }
  flush();
  return out;
}

// The text of a page or script with its comments removed (they are not shown).
// Strings are kept whole, so a "//" inside one (a URL) is not a comment.
export function webText(text, ext) {
  if (ext === '.css' || ext === '.svg' || ext === '.html') text = text.replace(/\/\*[\s\S]*?\*\/|<!--[\s\S]*?-->/g, (m) => m.replace(/[^\n]/g, ' '));
  if (ext === '.css' || ext === '.svg') return text;
  let out = '';
  let i = 0;
  let quote = null;
  while (i < text.length) {
    const c = text[i];
    if (quote) {
      out += c;
      if (c === '\\') { out += text[i + 1] ?? ''; i += 2; continue; }
      if (c === quote || (c === '\n' && quote !== '`')) quote = null;
      i++;
      continue;
    }
    if (c === '/' && text[i + 1] === '/' && text[i - 1] !== ':') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
      continue;
    }
    if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      out += text.slice(i, end + 2).replace(/[^\n]/g, ' ');
      i = end + 2;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') quote = c;
    out += c;
    i++;
  }
  return out;
}
