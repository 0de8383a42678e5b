// A small stand-in for the program's local server, for page tests that need
// only the files under web/ and the assets the build makes (in the folder
// CORVANE_WEB_BUILT names): it serves the pages with the same <head>
// injection of the page language, answers the actions the pages call, and
// speaks just enough WebSocket to push text and binary live-feed messages
// and to read what the pages send back.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

const PAGES = { '/': 'index.html', '/view': 'index.html', '/app': 'app.html', '/settings': 'settings.html' };
const TYPES = { '.wasm': 'application/wasm', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.txt': 'text/plain' };

// The painter's WebAssembly is built, not kept under web/; the program
// serves it beside web/'s own assets.
const BUILT = process.env.CORVANE_WEB_BUILT;

function assetFile(name) {
  for (const root of [WEB, BUILT]) {
    if (!root) continue;
    const dir = join(root, 'assets'), file = join(dir, name);
    if (file.startsWith(dir + '/') && existsSync(file)) return file;
  }
  return null;
}

export const DEFAULT_SETTINGS = {
  autoConnect: true, gaming: false, showStats: false, brightness: 100, contrast: 100, saturation: 100,
  rotate: 0, orient: 'auto', mirror: false, cropT: 0, cropB: 0, cropL: 0, cropR: 0, fit: 'contain',
  hideBar: false, recQuality: 'copy', recFps: 0, recRes: 0, recFormat: 'mp4', recMic: false, volume: 1,
  muted: false, lang: 'fa', fullscreenOnStart: false, fsCover: false, rememberPos: true, topmost: false,
  runAtStartup: false, openMirrorAuto: true, audioMode: 'av', androidPhoneSound: 'off', runAsAdmin: false,
  sendReports: true, win_main: '', win_mirror: '', win_settings: '',
};

export function injectLang(html, lang) {
  const en = lang === 'en';
  let out = html.replace('<head>', `<head><script>window.LANG="${en ? 'en' : 'fa'}"</script><script src="/assets/i18n.js"></script>`);
  if (en) out = out.replace('<html lang="fa" dir="rtl">', '<html lang="en" dir="ltr">');
  return out;
}

function wsFrame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
      : (() => { const h = Buffer.alloc(10); h[0] = 0x80 | opcode; h[1] = 127; h.writeBigUInt64BE(BigInt(n), 2); return h; })();
  return Buffer.concat([head, payload]);
}

// Reads the client's masked frames from a buffer; returns [messages, rest].
function wsParse(buf) {
  const out = [];
  for (;;) {
    if (buf.length < 2) break;
    let len = buf[1] & 127, at = 2;
    if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); at = 4; }
    else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); at = 10; }
    if (buf.length < at + 4 + len) break;
    const mask = buf.subarray(at, at + 4);
    const data = Buffer.from(buf.subarray(at + 4, at + 4 + len));
    for (let i = 0; i < len; i++) data[i] ^= mask[i & 3];
    out.push({ opcode: buf[0] & 15, data });
    buf = buf.subarray(at + 4 + len);
  }
  return [out, buf];
}

/** Starts the server on a free port of 127.0.0.1. Options: lang, settings
 *  (the store's initial values), info (the "info" reply), actions (name ->
 *  function(body, query) returning [status, text] or undefined for "ok"),
 *  settingsDelay(obj) awaited before a settings post is merged,
 *  settingsGetDelay() awaited before the settings read on a GET are sent, onConnect(client)
 *  for every new live-feed connection, and onResync(client) when a page asks
 *  for the group of pictures again, and assets (name -> bytes to serve in
 *  place of the file, or null to answer 404). */
export async function startPageServer(opts = {}) {
  const state = {
    settings: { ...DEFAULT_SETTINGS, lang: opts.lang || 'fa', ...(opts.settings || {}) },
    requests: [],      // { name, query, body } of every action, in arrival order
    clients: new Set(),
    texts: [],         // text messages the pages sent
    binaries: [],      // binary messages the pages sent
  };

  function broadcastText(obj) {
    const frame = wsFrame(1, Buffer.from(JSON.stringify(obj)));
    for (const c of state.clients) c.socket.write(frame);
  }

  async function action(name, query, body, req, res) {
    state.requests.push({ name, query, body });
    if (name === 'settings') {
      if (req.method === 'POST') {
        const obj = query.get('reset') === '1'
          ? { ...Object.fromEntries(Object.entries(DEFAULT_SETTINGS).filter(([k]) => !k.startsWith('win_'))), lang: 'auto' }
          : JSON.parse(body || 'null');
        if (opts.settingsDelay) await opts.settingsDelay(obj);
        for (const [k, v] of Object.entries(obj || {})) if (k in DEFAULT_SETTINGS) state.settings[k] = v;
        broadcastText({ type: 'settings', settings: state.settings });
      }
      const answer = JSON.stringify(state.settings) + '\n';
      if (req.method !== 'POST' && opts.settingsGetDelay) await opts.settingsGetDelay();
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(answer);
      return;
    }
    const custom = opts.actions && opts.actions[name] && await opts.actions[name](body, query);
    if (custom) { res.writeHead(custom[0], { 'content-type': 'text/plain; charset=utf-8' }); res.end(custom[1]); return; }
    if (name === 'info') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(opts.info || { version: '0.9.0', media: '/home/u/Videos/Corvane', shots: '/home/u/Pictures/Corvane', data: '/d' }) + '\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('ok');
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (url.pathname.startsWith('/api/')) {
        action(url.pathname.slice(5), url.searchParams, url.pathname === '/api/screenshot' ? body : body.toString(), req, res)
          .catch((e) => { res.writeHead(500); res.end(String(e)); });
        return;
      }
      if (url.pathname.startsWith('/assets/')) {
        const name = url.pathname.slice(8);
        const given = opts.assets && name in opts.assets;
        const file = given ? null : assetFile(name);
        const bytes = given ? opts.assets[name] : file && readFileSync(file);
        if (!bytes) { res.writeHead(404); res.end(); return; }
        res.writeHead(200, { 'content-type': TYPES[extname(name)] || 'application/octet-stream' });
        res.end(bytes);
        return;
      }
      const page = PAGES[url.pathname] || 'index.html';
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(injectLang(readFileSync(join(WEB, page), 'utf8'), state.settings.lang));
    });
  });

  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const client = { socket, control: new URL(req.url, 'http://x').searchParams.get('control') === '1' };
    state.clients.add(client);
    let pendingBytes = Buffer.alloc(0);
    socket.on('data', (d) => {
      const [msgs, rest] = wsParse(Buffer.concat([pendingBytes, d]));
      pendingBytes = rest;
      for (const m of msgs) {
        if (m.opcode === 8) { socket.end(); continue; }
        if (m.opcode === 1) {
          const t = m.data.toString();
          state.texts.push(t);
          if (t === 'resync' && opts.onResync) opts.onResync(client);
        } else if (m.opcode === 2) state.binaries.push(m.data);
      }
    });
    socket.on('close', () => state.clients.delete(client));
    socket.on('error', () => state.clients.delete(client));
    if (opts.onConnect) opts.onConnect(client);
  });

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    state,
    url: `http://127.0.0.1:${port}`,
    broadcastText,
    sendText(client, obj) { client.socket.write(wsFrame(1, Buffer.from(JSON.stringify(obj)))); },
    sendBinary(client, buf) { client.socket.write(wsFrame(2, buf)); },
    viewers() { return [...state.clients].filter((c) => !c.control); },
    async close() {
      for (const c of state.clients) c.socket.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

/** A live-feed binary message: kind, key flag, time in microseconds, payload. */
export function feedMessage(kind, key, payload, timeUs = BigInt(Date.now()) * 1000n) {
  const b = Buffer.alloc(10 + payload.length);
  b[0] = kind;
  b[1] = key ? 1 : 0;
  b.writeBigInt64LE(timeUs, 2);
  Buffer.from(payload).copy(b, 10);
  return b;
}
