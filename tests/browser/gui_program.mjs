// The real program's windowed application (`corvane gui`) without windows,
// playing a test clip, for browser tests that run inside their own network
// namespace (see CMakeLists.txt), so port 8765 is theirs. Its folders live in
// a temporary place.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './clips.mjs';
import { WAIT_MS } from './browser.mjs';

export const ORIGIN = 'http://127.0.0.1:8765';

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
  return {
    tmp,
    home: env.HOME,
    dataDir,
    log: () => (existsSync(join(dataDir, 'log.txt')) ? readFileSync(join(dataDir, 'log.txt'), 'utf8') : ''),
    stderr: () => err,
    /** Asks the program to quit; its exit status, or null when it had to be killed. */
    async stop() {
      await fetch(ORIGIN + '/api/quit', { method: 'POST' }).catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
      const code = await exited;
      clearTimeout(timer);
      tmp.remove();
      return code;
    },
  };
}

export async function api(name, body = '') {
  const r = await fetch(ORIGIN + '/api/' + name, { method: 'POST', body });
  const text = await r.text();
  if (!r.ok) throw new Error(`${name}: ${r.status} ${text}`);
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
