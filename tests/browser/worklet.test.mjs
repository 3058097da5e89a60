// The console's capture worklet, run as the browser would run it (its own text in a fresh global
// scope with the AudioWorklet globals), fed with blocks of 128 samples like the audio graph's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../web/audio-worklet.js'), 'utf8');

// Loads the worklet at `rate` and returns a processor plus the messages it posted.
function processorAt(rate) {
  const posted = [];
  let Processor = null;
  class AudioWorkletProcessor {
    constructor() {
      this.port = { postMessage: (m) => posted.push(m) };
    }
  }
  const scope = {
    sampleRate: rate,
    AudioWorkletProcessor,
    registerProcessor: (name, cls) => {
      assert.equal(name, 'pcm16-capture');
      Processor = cls;
    },
  };
  vm.runInNewContext(source, scope);
  assert.ok(Processor, 'the processor is registered');
  const p = new Processor({ processorOptions: { targetRate: 16000, chunkBytes: 3200 } });
  return { p, posted };
}

function feed(p, seconds, rate, signal) {
  const total = Math.round(seconds * rate);
  for (let at = 0; at < total; at += 128) {
    const block = new Float32Array(Math.min(128, total - at));
    for (let k = 0; k < block.length; k++) block[k] = signal((at + k) / rate);
    assert.equal(p.process([[block]], [[]], {}), true);
  }
}

function samples(posted) {
  const out = [];
  for (const m of posted) {
    const v = new DataView(m.pcm);
    for (let i = 0; i < m.pcm.byteLength; i += 2) out.push(v.getInt16(i, true));
  }
  return out;
}

// Zero crossings upwards per second: the frequency of a clean tone.
function frequency(s, rate) {
  let ups = 0;
  for (let i = 1; i < s.length; i++) if (s[i - 1] < 0 && s[i] >= 0) ups++;
  return ups / (s.length / rate);
}

const tone = (hz, amp) => (t) => amp * Math.sin(2 * Math.PI * hz * t + 0.1);

test('every rate becomes 16 kHz s16le in 3200-byte messages', () => {
  for (const rate of [16000, 44100, 48000]) {
    const { p, posted } = processorAt(rate);
    feed(p, 2, rate, tone(440, 0.5));
    const s = samples(posted);
    assert.ok(posted.length >= 19 && posted.length <= 20, `${rate} Hz: ${posted.length} messages`);
    for (const m of posted) assert.equal(m.pcm.byteLength, 3200, `${rate} Hz`);
    const hz = frequency(s, 16000);
    assert.ok(Math.abs(hz - 440) < 5, `${rate} Hz: a 440 Hz tone comes out at ${hz} Hz`);
    const peak = Math.max(...s.map(Math.abs));
    assert.ok(peak > 0.45 * 32767 && peak <= 0.5 * 32767 + 1, `${rate} Hz: peak ${peak}`);
    assert.ok(Math.abs(posted[5].peak - 0.5) < 0.05, `${rate} Hz: reported peak ${posted[5].peak}`);
  }
});

test('at 16 kHz the samples pass unchanged, clipped to the 16-bit range', () => {
  const { p, posted } = processorAt(16000);
  const values = [0, 0.25, -0.25, 1, -1, 2, -2, 1 / 32767];
  const want = [0, 8192, -8192, 32767, -32767, 32767, -32767, 1];
  feed(p, 0.1, 16000, (t) => values[Math.round(t * 16000) % values.length]);
  assert.equal(posted.length, 1);
  assert.deepEqual(samples(posted).slice(0, 16), [...want, ...want]);
  assert.equal(posted[0].peak, 1);
});

test('no input (a disconnected microphone) posts nothing and keeps running', () => {
  const { p, posted } = processorAt(48000);
  for (let i = 0; i < 100; i++) assert.equal(p.process([[]], [[]], {}), true);
  assert.equal(posted.length, 0);
});
