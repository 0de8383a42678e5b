// The real program's windowed application (`corvane gui`) without windows,
// playing a test clip, for browser tests that run inside their own network
// namespace (see CMakeLists.txt), so port 8765 is theirs. Its folders live in
// a temporary place.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { request } from 'node:http';
import { join } from 'node:path';
import { tempDir } from './clips.mjs';
import { WAIT_MS } from './browser.mjs';

export const ORIGIN = 'http://127.0.0.1:8765';

/** A control page's connection to the live feed, held until it is ended: the
 *  program without windows quits once its last page has been gone for 8 s,
 *  which a busy machine may take between one page of a test and the next.
 *  Resolves once the program has taken it. */
function holdControlPage() {
  const socket = connect(8765, '127.0.0.1');
  socket.on('error', () => {});  // the program ending ends it
  socket.write('GET /ws?control=1 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  return new Promise((resolve, reject) => {
    let head = '';
    const took = (d) => {
      head += d;
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', took);
      socket.on('data', () => {});  // the statuses, read and dropped so that the program's writes never wait
      if (head.startsWith('HTTP/1.1 101 ')) resolve(socket);
      else reject(new Error('the live feed refused a control page: ' + head));
    };
    socket.on('data', took);
    socket.on('close', () => reject(new Error('the live feed closed a control page: ' + head)));
  });
}

/** Starts `corvane gui` with TARVEX_FAKE set to `fake` and the settings file
 *  holding `settings`; resolves once it serves. */
export async function startGui({ fake, settings } = {}) {
  const tmp = tempDir();
  const env = {
    PATH: process.env.PATH,
    HOME: join(tmp.dir, 'home'),
    LOCALAPPDATA: join(tmp.dir, 'data'),
    XDG_CONFIG_HOME: join(tmp.dir, 'config'),
    XDG_DATA_HOME: join(tmp.dir, 'xdata'),
    XDG_CACHE_HOME: join(tmp.dir, 'cache'),
    TARVEX_NOWINDOW: '1',
    LANG: 'C',
    DISPLAY: '',
  };
  if (fake) env.TARVEX_FAKE = fake;
  const dataDir = join(env.LOCALAPPDATA, 'Corvane');
  mkdirSync(env.HOME, { recursive: true });
  if (settings) {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(settings));
  }
  const child = spawn(process.env.CORVANE_BINARY, ['gui'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('Corvane on http://127.0.0.1:8765/')) resolve();
    });
    exited.then((code) => reject(new Error(`corvane gui ended with ${code}: ${err}`)));
  });
  const control = await holdControlPage();
  return {
    tmp,
    home: env.HOME,
    dataDir,
    log: () => (existsSync(join(dataDir, 'log.txt')) ? readFileSync(join(dataDir, 'log.txt'), 'utf8') : ''),
    stderr: () => err,
    /** Asks the program to quit; its exit status, or null when it had to be
     *  killed, in which case what it wrote is shown. */
    async stop() {
      // Armed first: a program that takes the request and never answers is killed too.
      const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
      const asked = await ask('POST', '/api/quit').then((r) => r.status, (e) => e.message);
      const code = await exited;
      clearTimeout(timer);
      control.destroy();
      tmp.remove();
      if (code !== 0) console.error(`quit asked (${asked}); corvane gui ended with ${code}:\n${err.slice(-8000)}`);
      return code;
    },
  };
}

/** One request to the program on a connection of its own. A pooled
 *  connection (fetch's) may be reused after the program closed it as idle
 *  when this process was busy in a synchronous ffmpeg for longer than the
 *  program's idle limit, and a POST on it fails without being retried.
 *  Resolves to { status, text }. */
export function ask(method, path, body = '') {
  return new Promise((resolve, reject) => {
    const req = request(ORIGIN + path, { method, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function api(name, body = '') {
  const { status, text } = await ask('POST', '/api/' + name, body);
  if (status < 200 || status > 299) throw new Error(`${name}: ${status} ${text}`);
  return text;
}

/** Polls `cond` (for the program's files and log) until it returns a true value, which it returns. */
export async function until(cond, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
