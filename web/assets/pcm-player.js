// Audio worklet "pcm-player": plays the live feed's 16-bit stereo PCM from a
// ring buffer on the audio thread. It steers the buffer's fill towards a
// target by nudging the read speed (at most 0.3 %), which follows the clock
// difference between the phone and the sound card; it jumps forward when too
// much has piled up and grows its target after each underrun.
const CAPACITY = 96000;          // frames per channel: 2 s at 48 kHz
const MAX_EXTRA = 0.12;          // seconds of extra buffering after underruns
const UNDERRUN_STEP = 0.01;
const SHRINK_STEP = 0.005;
const SHRINK_AFTER = 60;         // reports without an underrun before extra shrinks
const REPORT_EVERY = 375;        // processing calls between reports (about 1 s)
const MAX_LEAD = 0.2;            // seconds above target before the reader jumps

class PcmPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.left = new Float32Array(CAPACITY);
    this.right = new Float32Array(CAPACITY);
    this.writeIndex = 0;
    this.readPos = 0;
    this.base = 0.04;
    this.extra = 0;
    this.stable = 0;
    this.setTarget();
    this.playing = false;
    this.average = 0;
    this.underruns = 0;
    this.drops = 0;
    this.inPeak = 0;
    this.outPeak = 0;
    this.calls = 0;
    this.ratio = 1;
    this.port.onmessage = (e) => this.onMessage(e.data);
  }

  setTarget() {
    this.target = Math.round((this.base + this.extra) * sampleRate);
    this.maxFill = this.target + Math.round(MAX_LEAD * sampleRate);
  }

  onMessage(data) {
    if (data && typeof data === 'object' && typeof data.target === 'number') {
      this.base = data.target;
      this.setTarget();
      return;
    }
    this.push(new Int16Array(data));
  }

  push(samples) {
    const n = Math.floor(samples.length / 2);
    for (let i = 0; i < n; i++) {
      const at = (this.writeIndex + i) % CAPACITY;
      const l = samples[2 * i] / 32768;
      this.left[at] = l;
      this.right[at] = samples[2 * i + 1] / 32768;
      if (Math.abs(l) > this.inPeak) this.inPeak = Math.abs(l);
    }
    this.writeIndex += n;
    if (this.writeIndex - this.readPos > this.maxFill) {
      this.readPos = this.writeIndex - this.target;
      this.average = this.target;
      this.drops++;
    }
  }

  process(inputs, outputs) {
    this.render(outputs[0]);
    if (++this.calls % REPORT_EVERY === 0) this.report();
    return true;
  }

  render(out) {
    const L = out[0], R = out[1] || out[0];
    const fill = this.writeIndex - this.readPos;
    if (!this.playing) {
      if (fill < this.target) { L.fill(0); R.fill(0); return; }
      this.playing = true;
      this.average = fill;
    }
    this.average += (fill - this.average) * 0.002;
    const ratio = Math.min(1.003, Math.max(0.997, 1 + (this.average - this.target) / this.target * 0.004));
    this.ratio = ratio;
    for (let i = 0; i < L.length; i++) {
      if (this.writeIndex - this.readPos < 2) {
        L.fill(0, i);
        R.fill(0, i);
        this.underrun();
        return;
      }
      const p = Math.floor(this.readPos);
      const frac = this.readPos - p;
      const a = p % CAPACITY, b = (p + 1) % CAPACITY;
      const l = this.left[a] + (this.left[b] - this.left[a]) * frac;
      L[i] = l;
      R[i] = this.right[a] + (this.right[b] - this.right[a]) * frac;
      if (Math.abs(l) > this.outPeak) this.outPeak = Math.abs(l);
      this.readPos += ratio;
    }
  }

  underrun() {
    this.playing = false;
    this.underruns++;
    this.extra = Math.min(MAX_EXTRA, this.extra + UNDERRUN_STEP);
    this.stable = 0;
    this.setTarget();
  }

  report() {
    this.stable++;
    if (this.stable >= SHRINK_AFTER && this.extra > 0) {
      this.extra = Math.max(0, this.extra - SHRINK_STEP);
      this.stable = 0;
      this.setTarget();
    }
    this.port.postMessage({
      fill: (this.writeIndex - this.readPos) / sampleRate,
      target: this.target / sampleRate,
      ratio: this.ratio,
      under: this.underruns,
      drop: this.drops,
      inPeak: this.inPeak,
      outPeak: this.outPeak,
    });
    this.inPeak = 0;
    this.outPeak = 0;
  }
}

registerProcessor('pcm-player', PcmPlayer);
