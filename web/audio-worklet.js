// Microphone capture for the console: turns the audio graph's float samples into the bridge's
// stream (s16le, mono, 16 kHz) and posts it to the page in 3200-byte chunks (100 ms each).
//
// This file runs in two places. In an AudioWorkletGlobalScope it registers the processor. Loaded
// as a plain page script it only publishes its own text, because browsers refuse worklet modules
// fetched from file:// and the console loads this text from a Blob URL instead.
function bridgeAudioWorklet() {
  // Linear resampler with a box pre-filter against aliasing when the input rate is higher.
  class Pcm16Packer {
    constructor(inRate, outRate, chunkBytes) {
      this.step = inRate / outRate;
      this.t = 0; // position of the next output sample, in input samples of the current block
      this.prev = 0; // last (filtered) input sample of the previous block
      this.width = Math.max(1, Math.round(this.step));
      this.ring = new Float32Array(this.width);
      this.ringAt = 0;
      this.ringSum = 0;
      this.chunkBytes = chunkBytes;
      this.samples = chunkBytes / 2;
      this.chunk = new DataView(new ArrayBuffer(chunkBytes));
      this.filled = 0;
      this.peak = 0;
      this.filtered = new Float32Array(128);
    }

    // Feeds one block of input samples; calls emit(ArrayBuffer, peak) for each full chunk.
    push(input, emit) {
      const n = input.length;
      if (n === 0) return;
      if (this.filtered.length < n) this.filtered = new Float32Array(n);
      const x = this.filtered;
      if (this.width === 1) {
        x.set(input);
      } else {
        for (let k = 0; k < n; k++) {
          this.ringSum += input[k] - this.ring[this.ringAt];
          this.ring[this.ringAt] = input[k];
          this.ringAt = (this.ringAt + 1) % this.width;
          x[k] = this.ringSum / this.width;
        }
      }
      let t = this.t;
      while (t <= n - 1) {
        const i = Math.floor(t);
        const a = i < 0 ? this.prev : x[i];
        const b = i + 1 < n ? x[i + 1] : a;
        this.put(a + (b - a) * (t - i), emit);
        t += this.step;
      }
      this.t = t - n;
      this.prev = x[n - 1];
    }

    put(v, emit) {
      const s = v > 1 ? 1 : v < -1 ? -1 : v;
      const abs = s < 0 ? -s : s;
      if (abs > this.peak) this.peak = abs;
      this.chunk.setInt16(this.filled * 2, Math.round(s * 32767), true);
      if (++this.filled === this.samples) {
        const buf = this.chunk.buffer; // handed over to the page: emptied here after emit
        this.chunk = new DataView(new ArrayBuffer(this.chunkBytes));
        emit(buf, this.peak);
        this.filled = 0;
        this.peak = 0;
      }
    }
  }

  class Pcm16Capture extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const o = (options && options.processorOptions) || {};
      // sampleRate is the worklet scope's global: the audio context's rate.
      this.packer = new Pcm16Packer(sampleRate, o.targetRate || 16000, o.chunkBytes || 3200);
      this.emit = (buf, peak) => this.port.postMessage({ pcm: buf, peak }, [buf]);
    }

    process(inputs) {
      const channel = inputs[0] && inputs[0][0];
      if (channel) this.packer.push(channel, this.emit);
      return true;
    }
  }

  registerProcessor('pcm16-capture', Pcm16Capture);
}

if (typeof registerProcessor === 'function') {
  bridgeAudioWorklet();
} else if (typeof window !== 'undefined') {
  window.bridgeAudioWorkletSource = '(' + bridgeAudioWorklet.toString() + ')();\n';
}
