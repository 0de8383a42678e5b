// The audio worklet's ring buffer in an OfflineAudioContext: the worklet runs
// on the audio thread as in the page; a small wrapper registered beside it
// hands it PCM at chosen render quanta through its own message handler and
// records what it did, so the run is the same every time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { launch, openPage } from './browser.mjs';

let browser, srv, page;
before(async () => {
  browser = await launch();
  srv = await startPageServer({});
  page = await openPage(browser, srv.url + '/assets/logo.svg');
});
after(async () => { await page.close(); await browser.close(); await srv.close(); });

// Renders `quanta` blocks of 128 frames; `feeds` maps a quantum's index to a
// number of stereo frames pushed (value 0.5) just before it is rendered.
async function run(quanta, feeds) {
  return page.evaluate(async ([quanta, feeds]) => {
    const wrapper = `
      const real = globalThis.registerProcessor;
      globalThis.registerProcessor = (name, Player) => {
        real(name, Player);
        real('pcm-player-driven', class extends Player {
          constructor(o) { super(); this.feeds = o.processorOptions.feeds; this.quantum = 0; this.log = []; }
          process(inputs, outputs) {
            const n = this.feeds[this.quantum];
            if (n) this.port.onmessage({ data: new Int16Array(2 * n).fill(16384).buffer });
            const r = super.process(inputs, outputs);
            const out = outputs[0][0];
            this.log.push({ fill: this.writeIndex - this.readPos, target: this.target, playing: this.playing,
              under: this.underruns, drop: this.drops, sound: out.some((v) => v !== 0), silentTail: out[out.length - 1] === 0 });
            if (++this.quantum === ${quanta}) this.port.postMessage({ log: this.log });
            return r;
          }
        });
      };`;
    const ctx = new OfflineAudioContext(2, 128 * quanta, 48000);
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([wrapper], { type: 'text/javascript' })));
    await ctx.audioWorklet.addModule('/assets/pcm-player.js');
    const node = new AudioWorkletNode(ctx, 'pcm-player-driven', { numberOfInputs: 0, outputChannelCount: [2], processorOptions: { feeds } });
    const log = new Promise((r) => { node.port.onmessage = (e) => { if (e.data.log) r(e.data.log); }; });
    node.connect(ctx.destination);
    const rendered = await ctx.startRendering();
    const left = rendered.getChannelData(0);
    return { log: await log, peak: Math.max(...left.map(Math.abs)) };
  }, [quanta, feeds]);
}

test('the player waits for its 40 ms target, then plays what it was given', async () => {
  const { log, peak } = await run(40, { 0: 1000, 5: 1000 });
  assert.equal(log[0].playing, false, 'below target: silence');
  assert.equal(log[4].sound, false);
  assert.equal(log[5].playing, true, '2000 frames reach the 1920-frame target');
  assert.equal(log[5].sound, true);
  assert.ok(Math.abs(peak - 0.5) < 1e-6, `peak ${peak}`);
});

test('an overfilled buffer jumps forward to the target and counts a drop', async () => {
  // 1920 target + 9600 maximum lead: 12000 frames overfill by a few hundred.
  const { log } = await run(4, { 0: 12000 });
  assert.equal(log[0].drop, 1);
  assert.ok(log[0].fill <= 1920 && log[0].fill > 1920 - 130, `fill ${log[0].fill}`);
});

test('after an underrun the player stays silent until the 10 ms larger target is buffered', async () => {
  // 2000 frames play for about 15 quanta, then run out.
  const { log } = await run(60, { 0: 2000, 30: 2000, 40: 500 });
  const at = log.findIndex((q) => q.under === 1);
  assert.ok(at > 10 && at < 20, `underrun at ${at}`);
  assert.equal(log[at].silentTail, true);
  assert.equal(log[at].playing, false);
  assert.equal(log[at].target, 2400, 'target 40 ms + 10 ms');
  assert.equal(log[30].playing, false, 'about 2000 frames are short of 2400');
  assert.equal(log[39].sound, false);
  assert.equal(log[40].playing, true);
  assert.equal(log[40].sound, true);
  assert.equal(log[55].under, 1, 'it plays on from the refilled buffer');
});
