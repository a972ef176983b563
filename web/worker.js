// Runs the engine off the page's thread: reading, resampling, encoding,
// decoding, the per-frame tracks and the spectrograms. A file goes through in
// pieces and the audio made of it is kept in Blobs (which the browser holds
// outside this process), so memory follows the piece at hand, not the file.
//
// Messages in: {id, op: 'encode', file | samples + rate, flush}, {id, op:
// 'decode', qkd, warp, gaps, enhanced}, {id, op: 'spectrogram', wav, from,
// count, columns}; out: {id, progress} while working, then {id, result} or
// {id, error}; {engine: {received, total}} while the engine loads, {engine:
// {ready}} or {engine: {error}} once.
'use strict';

const FRAME_SAMPLES = 180;
const FRAME_BYTES = 9;
const FRAMES_PER_STEP = 200;      // frames between two progress reports
const PIECE_SAMPLES = 4096 * 64;  // input samples read at a time: whole resampler blocks
const BLOB_PIECE = 1 << 19;       // 16-bit samples gathered before they go into a Blob
const ENGINE_WASM = 'qkd_engine.wasm';

// What the worker refuses, said as it is. Anything else thrown while working
// (a trap in the module, an abort) leaves the module's memory in no known
// state: the engine is started afresh for the next request.
class Refusal extends Error {}

let engineScript = null;
try {
  importScripts('qkd_engine.js');
} catch (e) {
  engineScript = e.message || String(e);
}

// The engine's code, fetched here to say how far it has come; kept for a restart.
let wasmBinary = null;
async function fetchEngine() {
  if (engineScript !== null) throw new Error('qkd_engine.js: ' + engineScript);
  if (wasmBinary) return wasmBinary;
  const response = await fetch(ENGINE_WASM);
  if (!response.ok) throw new Error(ENGINE_WASM + ': HTTP ' + response.status);
  // A compressed answer gives the compressed length; the page's server names the other.
  const encoded = response.headers.get('Content-Encoding');
  const total = Number(encoded ? response.headers.get('X-Decoded-Length') : response.headers.get('Content-Length')) || 0;
  const reader = response.body.getReader();
  const parts = [];
  let received = 0;
  postMessage({ engine: { received, total } });
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    received += value.length;
    postMessage({ engine: { received, total } });
  }
  const bytes = new Uint8Array(received);
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return (wasmBinary = bytes);
}

async function startEngine() {
  try {
    const binary = await fetchEngine();
    const M = await createQkdEngine({ wasmBinary: binary, print: () => {}, printErr: () => {} });
    postMessage({ engine: { ready: true } });
    return M;
  } catch (e) {
    const text = 'the codec engine could not be loaded (' + (e.message || String(e)) + ')';
    postMessage({ engine: { error: text } });
    throw new Refusal(text);
  }
}
let ready = startEngine();
ready.catch(() => {});

function reportProgress(id, stage, fraction) {
  postMessage({ id, progress: { stage, fraction } });
}

// n bytes of module memory (at least one); a size past what a 32-bit module
// can count is refused, not wrapped.
function allocate(M, n) {
  const p = n <= 0x7fffffff ? M._malloc(Math.max(1, n)) : 0;
  if (p === 0) throw new Refusal('out of memory');
  return p;
}

// Copies bytes into module memory; the caller frees the pointer.
function copyIn(M, bytes) {
  const p = allocate(M, bytes.byteLength);
  M.HEAPU8.set(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength), p);
  return p;
}

// Frees module memory and engine objects however a job ends (body may be async).
function withMemory(M, body) {
  const owned = [];
  const keep = (p, release = (q) => M._free(q)) => {
    owned.push([p, release]);
    return p;
  };
  const release = () => { for (const [p, free] of owned.reverse()) free(p); };
  let result;
  try {
    result = body(keep);
  } catch (e) {
    release();
    throw e;
  }
  if (!(result instanceof Promise)) {
    release();
    return result;
  }
  return result.finally(release);
}

// ---- audio kept in Blobs ---------------------------------------------------

// The plain 44-byte header of a 16-bit mono WAV, as qkd decode writes it.
function wavHeader(samples, rate) {
  const v = new DataView(new ArrayBuffer(44));
  const put = (at, text) => { for (let i = 0; i < 4; ++i) v.setUint8(at + i, text.charCodeAt(i)); };
  put(0, 'RIFF'); v.setUint32(4, 36 + samples * 2, true); put(8, 'WAVE');
  put(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  put(36, 'data'); v.setUint32(40, samples * 2, true);
  return v.buffer;
}

// Gathers 16-bit samples into a WAV Blob, a piece at a time.
class WavWriter {
  constructor() {
    this.parts = [];
    this.buffer = new Int16Array(BLOB_PIECE);
    this.used = 0;
    this.samples = 0;
  }
  push(pcm) {
    for (let at = 0; at < pcm.length;) {
      const n = Math.min(pcm.length - at, BLOB_PIECE - this.used);
      this.buffer.set(pcm.subarray(at, at + n), this.used);
      this.used += n;
      at += n;
      if (this.used === BLOB_PIECE) this.spill();
    }
    this.samples += pcm.length;
  }
  spill() {
    if (this.used) this.parts.push(new Blob([this.buffer.slice(0, this.used)]));
    this.used = 0;
  }
  finish(rate) {
    this.spill();
    return new Blob([wavHeader(this.samples, rate), ...this.parts], { type: 'audio/wav' });
  }
}

// ---- reading the input -----------------------------------------------------

// The G.711 expansions libsndfile reads A-law and mu-law WAVs with.
const ALAW = new Int16Array(256).map((_, code) => {
  const a = code ^ 0x55;
  const seg = (a & 0x70) >> 4;
  let t = (a & 0x0f) << 4;
  t = seg === 0 ? t + 8 : (t + 0x108) << (seg - 1);
  return a & 0x80 ? t : -t;
});
const ULAW = new Int16Array(256).map((_, code) => {
  const u = ~code & 0xff;
  const t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
  return u & 0x80 ? 0x84 - t : t - 0x84;
});

// The layout of a WAV file the page reads itself (PCM, float, A-law, mu-law):
// {format, channels, rate, bits, data, bytes}; {rate, unknown} for another
// coding, so that the browser decodes it at its own rate; null for no WAV.
function wavLayout(file) {
  const reader = new FileReaderSync();
  const view = (at, n) => new DataView(reader.readAsArrayBuffer(file.slice(at, at + n)));
  if (file.size < 12) return null;
  const head = view(0, 12);
  const tag = (v, at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (tag(head, 0) !== 'RIFF' || tag(head, 8) !== 'WAVE') return null;
  let fmt = null;
  for (let at = 12; at + 8 <= file.size;) {
    const h = view(at, 8);
    const id = tag(h, 0);
    const size = h.getUint32(4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= file.size) {
      const f = view(body, Math.min(size, 40));
      let format = f.getUint16(0, true);
      if (format === 0xfffe && f.byteLength >= 26) format = f.getUint16(24, true);
      fmt = { format, channels: f.getUint16(2, true), rate: f.getUint32(4, true), bits: f.getUint16(14, true) };
      const known = (format === 1 && [8, 16, 24, 32].includes(fmt.bits)) || (format === 3 && fmt.bits === 32) ||
                    ((format === 6 || format === 7) && fmt.bits === 8);
      if (!known || fmt.channels < 1 || fmt.rate < 1) return { rate: fmt.rate, unknown: true };
    } else if (id === 'data') {
      if (!fmt) return null;
      return { ...fmt, data: body, bytes: Math.min(size, file.size - body) };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// Mono float samples of a WAV as libsndfile scales them (full scale 1.0),
// channels summed in float and divided by their count, PIECE_SAMPLES at a
// time; the next piece is read while this one is coded.
async function* wavPieces(file, w) {
  const width = w.bits / 8;
  const frame = width * w.channels;
  const count = Math.floor(w.bytes / frame);
  const read = w.format === 3 ? (v, o) => v.getFloat32(o, true)
    : w.format === 6 ? (v, o) => ALAW[v.getUint8(o)] / 0x8000
    : w.format === 7 ? (v, o) => ULAW[v.getUint8(o)] / 0x8000
    : w.bits === 8 ? (v, o) => (v.getUint8(o) - 128) / 0x80
    : w.bits === 16 ? (v, o) => v.getInt16(o, true) / 0x8000
    : w.bits === 24 ? (v, o) => ((v.getUint8(o) | (v.getUint8(o + 1) << 8) | (v.getInt8(o + 2) << 16))) / 0x800000
    : (v, o) => Math.fround(v.getInt32(o, true)) / 0x80000000;
  const mono = new Float32Array(PIECE_SAMPLES);
  const piece = (first) => {
    const start = w.data + first * frame;
    return first < count ? file.slice(start, start + Math.min(PIECE_SAMPLES, count - first) * frame).arrayBuffer() : null;
  };
  let next = piece(0);
  for (let first = 0; first < count; first += PIECE_SAMPLES) {
    const n = Math.min(PIECE_SAMPLES, count - first);
    const v = new DataView(await next);
    next = piece(first + PIECE_SAMPLES);
    for (let i = 0; i < n; ++i) {
      let sum = 0;
      for (let c = 0; c < w.channels; ++c) sum = Math.fround(sum + read(v, i * frame + c * width));
      mono[i] = w.channels === 1 ? sum : Math.fround(sum / w.channels);
    }
    yield { samples: mono.subarray(0, n), done: (first + n) / count };
  }
}

async function* arrayPieces(samples) {
  for (let first = 0; first < samples.length; first += PIECE_SAMPLES) {
    const end = Math.min(samples.length, first + PIECE_SAMPLES);
    yield { samples: samples.subarray(first, end), done: end / samples.length };
  }
}

// ---- coding ----------------------------------------------------------------

// Grows a byte array a frame step at a time.
class ByteList {
  constructor() {
    this.bytes = new Uint8Array(FRAMES_PER_STEP * FRAME_BYTES * 16);
    this.length = 0;
  }
  push(part) {
    if (this.length + part.length > this.bytes.length) {
      const grown = new Uint8Array(2 * (this.length + part.length));
      grown.set(this.bytes.subarray(0, this.length));
      this.bytes = grown;
    }
    this.bytes.set(part, this.length);
    this.length += part.length;
  }
  take() { return this.bytes.slice(0, this.length); }
}

// As qkd encode: mono float pieces at rate resampled to 8000 Hz 16-bit, padded
// to whole frames, with two frames of silence after them unless flush is off.
function encode(M, id, pieces, rate, flush) {
  const [low, high] = [M._qkdw_min_rate(), M._qkdw_max_rate()];
  if (!Number.isInteger(rate) || rate < low || rate > high) {
    throw new Refusal('cannot resample from ' + rate + ' Hz: the sample rate must be from ' + low + ' to ' + high +
                      ' Hz');
  }
  return withMemory(M, async (keep) => {
    const capacity = M._qkdw_resampled_capacity(PIECE_SAMPLES, rate);
    if (capacity < 0) throw new Refusal('out of memory: too many samples');
    const input = keep(allocate(M, PIECE_SAMPLES * 4));
    const out = keep(allocate(M, capacity * 2));
    const clipped = keep(allocate(M, 4));
    const block = keep(allocate(M, FRAMES_PER_STEP * FRAME_SAMPLES * 2));
    const frameOut = keep(allocate(M, FRAMES_PER_STEP * FRAME_BYTES));
    const resampler = keep(M._qkdw_resampler_create(rate), (p) => M._qkdw_resampler_destroy(p));
    const encoder = keep(M._qkdw_encoder_create(), (p) => M._qkdw_encoder_destroy(p));
    if (resampler === 0) throw new Refusal('cannot resample from ' + rate + ' Hz');
    if (encoder === 0) throw new Refusal('out of memory');
    M.HEAP32[clipped >> 2] = 0;
    const original = new WavWriter();
    const qkd = new ByteList();
    const pending = new Int16Array(FRAMES_PER_STEP * FRAME_SAMPLES);
    let held = 0;
    let read = 0;
    const encodeHeld = (frames) => {
      M.HEAP16.set(pending.subarray(0, frames * FRAME_SAMPLES), block >> 1);
      const status = M._qkdw_encode(encoder, block, frames, frameOut);
      if (status < 0) throw new Refusal('the engine refused to encode (status ' + -status + ')');
      qkd.push(M.HEAPU8.subarray(frameOut, frameOut + frames * FRAME_BYTES));
      held = 0;
    };
    const take = (n) => {
      const pcm = M.HEAP16.slice(out >> 1, (out >> 1) + n);
      original.push(pcm);
      for (let at = 0; at < n;) {
        const k = Math.min(n - at, pending.length - held);
        pending.set(pcm.subarray(at, at + k), held);
        held += k;
        at += k;
        if (held === pending.length) encodeHeld(FRAMES_PER_STEP);
      }
    };
    const push = (pointer, count) => {
      const n = M._qkdw_resampler_push(resampler, pointer, count, out, capacity, clipped);
      if (n < 0) throw new Refusal('cannot resample from ' + rate + ' Hz');
      take(n);
    };
    for await (const { samples, done } of pieces) {
      M.HEAPF32.set(samples, input >> 2);
      read += samples.length;
      push(input, samples.length);
      reportProgress(id, 'encoding', done);
    }
    push(0, 0);
    if (original.samples === 0) throw new Refusal('empty input: no samples to encode');
    const frames = Math.ceil(held / FRAME_SAMPLES) + (flush ? M._qkdw_flush_frames() : 0);
    for (let left = frames; left > 0;) {
      const n = Math.min(left, FRAMES_PER_STEP);
      pending.fill(0, held, n * FRAME_SAMPLES);
      encodeHeld(n);
      left -= n;
    }
    return { qkd: qkd.take(), original: original.finish(8000), originalSamples: original.samples,
             clipped: M.HEAP32[clipped >> 2], inputSamples: read };
  });
}

// As qkd decode [--enhance] --warp W --gap F:C ...: whole frames only, a
// trailing piece ignored. Resolves with the WAV Blob and its sample count.
function decode(M, id, qkd, warp, gaps, enhanced = false) {
  const frames = Math.floor(qkd.length / FRAME_BYTES);
  if (frames === 0) {
    throw new Refusal(qkd.length === 0 ? 'empty input: no frames to decode' : 'no whole frame to decode');
  }
  return withMemory(M, (keep) => {
    const input = keep(copyIn(M, qkd.subarray(0, frames * FRAME_BYTES)));
    const decoder = keep(M._qkdw_decoder_create(input, frames, warp, enhanced ? 1 : 0),
                         (p) => M._qkdw_decoder_destroy(p));
    if (decoder === 0) throw new Refusal('cannot decode: the warp factor must be between 0.2 and 5.0');
    const out = keep(allocate(M, FRAMES_PER_STEP * M._qkdw_decoder_frame_capacity(decoder) * 2));
    for (const [first, count] of gaps) {
      // Checked here too, as the module takes 32-bit numbers.
      if (!(first + count <= frames) || M._qkdw_decoder_add_gap(decoder, first, count) !== 0) {
        throw new Refusal('lost frames ' + first + ' to ' + (first + count - 1) + ' reach past the last frame (' +
                          frames + ' frames, numbered from 0)');
      }
    }
    const wav = new WavWriter();
    for (;;) {
      const n = M._qkdw_decode(decoder, out, FRAMES_PER_STEP);
      if (n < 0) throw new Refusal('the engine refused to decode (status ' + -n + ')');
      if (n === 0) break;
      wav.push(M.HEAP16.subarray(out >> 1, (out >> 1) + n));
      reportProgress(id, 'decoding', Math.min(1, M._qkdw_decoder_position(decoder) / frames));
    }
    return { wav: wav.finish(8000), samples: wav.samples };
  });
}

// Pitch (Hz), voicing (0..1) and energy (dB) of every whole frame.
function tracks(M, qkd) {
  const frames = Math.floor(qkd.length / FRAME_BYTES);
  return withMemory(M, (keep) => {
    const input = keep(copyIn(M, qkd.subarray(0, frames * FRAME_BYTES)));
    const out = keep(allocate(M, frames * 12));
    if (M._qkdw_frame_tracks(input, frames, out) !== 0) throw new Refusal('cannot read the frame parameters');
    const all = M.HEAPF32.subarray(out >> 2, (out >> 2) + frames * 3);
    const pitch = new Float32Array(frames);
    const voicing = new Float32Array(frames);
    const energy = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) {
      pitch[i] = all[3 * i];
      voicing[i] = all[3 * i + 1];
      energy[i] = all[3 * i + 2];
    }
    return { pitch, voicing, energy };
  });
}

// ---- spectrograms ------------------------------------------------------------

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; ++k) {
        const c = Math.cos(a * k), s = Math.sin(a * k);
        const xr = re[i + k + len / 2] * c - im[i + k + len / 2] * s;
        const xi = re[i + k + len / 2] * s + im[i + k + len / 2] * c;
        re[i + k + len / 2] = re[i + k] - xr;
        im[i + k + len / 2] = im[i + k] - xi;
        re[i + k] += xr;
        im[i + k] += xi;
      }
    }
  }
}

// Levels in dB of full scale (a full-scale sine at 0 dB) of 256-sample Hann
// windows, 0 .. 4000 Hz in 129 bins, for columns spread evenly over samples
// [from, from + count) of a 16-bit mono WAV Blob. The Blob is read a stretch
// at a time: the memory follows the columns, not the file.
const SPEC_SIZE = 256;
const SPEC_BINS = SPEC_SIZE / 2 + 1;
const STRETCH = 1 << 18;
function spectrogram(wav, from, count, columns) {
  const reader = new FileReaderSync();
  const total = Math.max(0, (wav.size - 44) >> 1);
  const hop = count / columns;
  const db = new Float32Array(columns * SPEC_BINS);
  const window = new Float64Array(SPEC_SIZE);
  for (let i = 0; i < SPEC_SIZE; ++i) window[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / SPEC_SIZE);
  const fullScale = 20 * Math.log10(SPEC_SIZE / 4);
  const re = new Float64Array(SPEC_SIZE), im = new Float64Array(SPEC_SIZE);
  let stretch = new Int16Array(0);
  let stretchStart = 0;
  for (let c = 0; c < columns; ++c) {
    const start = Math.round(from + (c + 0.5) * hop) - SPEC_SIZE / 2;
    if (start < stretchStart || start + SPEC_SIZE > stretchStart + stretch.length) {
      stretchStart = Math.max(0, start);
      const end = Math.min(total, stretchStart + Math.max(STRETCH, SPEC_SIZE));
      stretch = end > stretchStart
        ? new Int16Array(reader.readAsArrayBuffer(wav.slice(44 + 2 * stretchStart, 44 + 2 * end))) : new Int16Array(0);
    }
    for (let i = 0; i < SPEC_SIZE; ++i) {
      const t = start + i - stretchStart;
      re[i] = t >= 0 && t < stretch.length ? stretch[t] / 32768 * window[i] : 0;
      im[i] = 0;
    }
    fft(re, im);
    for (let b = 0; b < SPEC_BINS; ++b) {
      db[c * SPEC_BINS + b] = 10 * Math.log10(re[b] * re[b] + im[b] * im[b] + 1e-12) - fullScale;
    }
  }
  return { columns, bins: SPEC_BINS, from, count, db };
}

// ---- requests ----------------------------------------------------------------

onmessage = async (event) => {
  const { id, op } = event.data;
  try {
    const M = await ready;
    if (op === 'encode') {
      const { file, samples, rate: given, flush } = event.data;
      let pieces = null, rate = given, input = null;
      if (file) {
        const w = wavLayout(file);
        if (!w) throw new Refusal('no WAV file');
        if (w.unknown) {
          postMessage({ id, result: { browserDecodes: true, rate: w.rate } });
          return;
        }
        rate = w.rate;
        input = { rate, channels: w.channels, format: w.format };
        pieces = wavPieces(file, w);
      } else {
        pieces = arrayPieces(samples);
      }
      reportProgress(id, 'encoding', 0);
      const coded = await encode(M, id, pieces, rate, flush);
      const decoded = decode(M, id, coded.qkd, 1, []);
      const result = { ...coded, input: { ...input, rate, samples: coded.inputSamples }, decoded: decoded.wav,
                       decodedSamples: decoded.samples, tracks: tracks(M, coded.qkd) };
      postMessage({ id, result }, [coded.qkd.buffer]);
    } else if (op === 'decode') {
      const { qkd, warp, gaps, enhanced } = event.data;
      const decoded = decode(M, id, qkd, warp, gaps, enhanced);
      // The enhanced decoding comes with the reference one, to hear one against the other.
      const reference = enhanced ? decode(M, id, qkd, warp, gaps) : null;
      postMessage({ id, result: { decoded: decoded.wav, decodedSamples: decoded.samples,
                                  reference: reference && reference.wav, tracks: tracks(M, qkd) } });
    } else if (op === 'spectrogram') {
      const { wav, from, count, columns } = event.data;
      const gram = spectrogram(wav, from, count, columns);
      postMessage({ id, result: gram }, [gram.db.buffer]);
    } else {
      throw new Refusal('unknown request ' + op);
    }
  } catch (e) {
    const text = e.message || String(e);
    if (e instanceof Refusal) {
      postMessage({ id, error: text });
    } else {
      ready = startEngine();
      ready.catch(() => {});
      postMessage({ id, error: 'the codec stopped (' + text + ') and was started afresh: the next file will work' });
    }
  }
};
