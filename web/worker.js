// Runs the engine off the page's thread: encoding, decoding, the per-frame
// tracks and the spectrograms. Messages in: {id, op: 'encode', samples, rate, flush} or
// {id, op: 'decode', qkd, warp, gaps, enhanced}; out: {id, progress} while working, then
// {id, result} or {id, error}.
'use strict';
importScripts('qkd_engine.js');

const FRAME_SAMPLES = 180;
const FRAME_BYTES = 9;
const FRAMES_PER_STEP = 200;  // frames between two progress reports

let ready = createQkdEngine();

// What the worker refuses, said as it is. Anything else thrown while working
// (a trap in the module, an abort) leaves the module's memory in no known
// state: the engine is started afresh for the next request.
class Refusal extends Error {}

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

// Mono float samples at rate to 8000 Hz 16-bit, as qkd encode reads audio files.
function resample(M, samples, rate) {
  const [low, high] = [M._qkdw_min_rate(), M._qkdw_max_rate()];
  if (!Number.isInteger(rate) || rate < low || rate > high) {
    throw new Refusal('cannot resample from ' + rate + ' Hz: the sample rate must be from ' + low + ' to ' + high +
                      ' Hz');
  }
  const capacity = M._qkdw_resampled_capacity(samples.length, rate);
  if (capacity < 0) throw new Refusal('out of memory: too many samples');
  let input = 0, out = 0, clipped = 0;
  try {
    input = copyIn(M, samples);
    out = allocate(M, capacity * 2);
    clipped = allocate(M, 4);
    const n = M._qkdw_resample(input, samples.length, rate, out, clipped);
    if (n < 0) throw new Refusal('cannot resample from ' + rate + ' Hz');
    return { pcm: M.HEAP16.slice(out >> 1, (out >> 1) + n), clipped: M.HEAP32[clipped >> 2] };
  } finally {
    M._free(clipped);
    M._free(out);
    M._free(input);
  }
}

// As qkd encode: the input padded to whole frames, with two frames of silence
// after it unless flush is off; one frame per 180 samples.
function encode(M, id, pcm, flush) {
  if (pcm.length === 0) throw new Refusal('empty input: no samples to encode');
  const frames = Math.ceil(pcm.length / FRAME_SAMPLES) + (flush ? M._qkdw_flush_frames() : 0);
  const padded = new Int16Array(frames * FRAME_SAMPLES);
  padded.set(pcm);
  let input = 0, output = 0, encoder = 0;
  try {
    input = copyIn(M, padded);
    output = allocate(M, frames * FRAME_BYTES);
    encoder = M._qkdw_encoder_create();
    if (encoder === 0) throw new Refusal('out of memory');
    const step = FRAMES_PER_STEP;
    for (let f = 0; f < frames; f += step) {
      const n = Math.min(step, frames - f);
      const status = M._qkdw_encode(encoder, input + f * FRAME_SAMPLES * 2, n, output + f * FRAME_BYTES);
      if (status < 0) throw new Refusal('the engine refused to encode (status ' + -status + ')');
      reportProgress(id, 'encoding', (f + n) / frames);
    }
    return M.HEAPU8.slice(output, output + frames * FRAME_BYTES);
  } finally {
    M._qkdw_encoder_destroy(encoder);
    M._free(output);
    M._free(input);
  }
}

// As qkd decode [--enhance] --warp W --gap F:C ...: whole frames only, a trailing piece ignored.
function decode(M, id, qkd, warp, gaps, enhanced = false) {
  const frames = Math.floor(qkd.length / FRAME_BYTES);
  if (frames === 0) {
    throw new Refusal(qkd.length === 0 ? 'empty input: no frames to decode' : 'no whole frame to decode');
  }
  let input = 0, decoder = 0, out = 0;
  try {
    input = copyIn(M, qkd.subarray(0, frames * FRAME_BYTES));
    decoder = M._qkdw_decoder_create(input, frames, warp, enhanced ? 1 : 0);
    if (decoder === 0) throw new Refusal('cannot decode: the warp factor must be between 0.2 and 5.0');
    out = allocate(M, FRAMES_PER_STEP * M._qkdw_decoder_frame_capacity(decoder) * 2);
    for (const [first, count] of gaps) {
      // Checked here too, as the module takes 32-bit numbers.
      if (!(first + count <= frames) || M._qkdw_decoder_add_gap(decoder, first, count) !== 0) {
        throw new Refusal('lost frames ' + first + ' to ' + (first + count - 1) + ' reach past the last frame (' +
                          frames + ' frames, numbered from 0)');
      }
    }
    const pieces = [];
    let total = 0;
    for (;;) {
      const n = M._qkdw_decode(decoder, out, FRAMES_PER_STEP);
      if (n < 0) throw new Refusal('the engine refused to decode (status ' + -n + ')');
      if (n === 0) break;
      pieces.push(M.HEAP16.slice(out >> 1, (out >> 1) + n));
      total += n;
      reportProgress(id, 'decoding', Math.min(1, M._qkdw_decoder_position(decoder) / frames));
    }
    const pcm = new Int16Array(total);
    let at = 0;
    for (const p of pieces) {
      pcm.set(p, at);
      at += p.length;
    }
    return pcm;
  } finally {
    M._qkdw_decoder_destroy(decoder);
    M._free(out);
    M._free(input);
  }
}

// Pitch (Hz), voicing (0..1) and energy (dB) of every whole frame.
function tracks(M, qkd) {
  const frames = Math.floor(qkd.length / FRAME_BYTES);
  let input = 0, out = 0;
  try {
    input = copyIn(M, qkd.subarray(0, frames * FRAME_BYTES));
    out = allocate(M, frames * 12);
    if (M._qkdw_frame_tracks(input, frames, out) !== 0) throw new Refusal('cannot read the frame parameters');
    const all = M.HEAPF32.slice(out >> 2, (out >> 2) + frames * 3);
    const pitch = new Float32Array(frames);
    const voicing = new Float32Array(frames);
    const energy = new Float32Array(frames);
    for (let i = 0; i < frames; ++i) {
      pitch[i] = all[3 * i];
      voicing[i] = all[3 * i + 1];
      energy[i] = all[3 * i + 2];
    }
    return { pitch, voicing, energy };
  } finally {
    M._free(out);
    M._free(input);
  }
}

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

// Magnitudes in dB of 256-sample Hann windows, 0 .. 4000 Hz in 129 bins, one
// column per 10 ms (fewer for long inputs, so that an image stays drawable).
const SPEC_SIZE = 256;
const SPEC_BINS = SPEC_SIZE / 2 + 1;
const MAX_COLUMNS = 4000;
function spectrogram(pcm) {
  const hop = Math.max(80, Math.ceil(pcm.length / MAX_COLUMNS));
  const columns = Math.max(1, Math.ceil(pcm.length / hop));
  const db = new Float32Array(columns * SPEC_BINS);
  const window = new Float32Array(SPEC_SIZE);
  for (let i = 0; i < SPEC_SIZE; ++i) window[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / SPEC_SIZE);
  const re = new Float64Array(SPEC_SIZE), im = new Float64Array(SPEC_SIZE);
  for (let c = 0; c < columns; ++c) {
    const start = c * hop - SPEC_SIZE / 2;
    for (let i = 0; i < SPEC_SIZE; ++i) {
      const t = start + i;
      re[i] = t >= 0 && t < pcm.length ? pcm[t] / 32768 * window[i] : 0;
      im[i] = 0;
    }
    fft(re, im);
    for (let b = 0; b < SPEC_BINS; ++b) {
      db[c * SPEC_BINS + b] = 10 * Math.log10(re[b] * re[b] + im[b] * im[b] + 1e-12);
    }
  }
  return { columns, bins: SPEC_BINS, hop, db };
}

onmessage = async (event) => {
  const { id, op } = event.data;
  try {
    const M = await ready;
    if (op === 'encode') {
      const { samples, rate, flush } = event.data;
      reportProgress(id, 'resampling', 0);
      const { pcm, clipped } = resample(M, samples, rate);
      const qkd = encode(M, id, pcm, flush);
      const decoded = decode(M, id, qkd, 1, []);
      reportProgress(id, 'drawing', 1);
      const result = { original: pcm, clipped, qkd, decoded, tracks: tracks(M, qkd), inputSpec: spectrogram(pcm),
                       decodedSpec: spectrogram(decoded) };
      postMessage({ id, result }, [pcm.buffer, qkd.buffer, decoded.buffer]);
    } else if (op === 'decode') {
      const { qkd, warp, gaps, enhanced } = event.data;
      const decoded = decode(M, id, qkd, warp, gaps, enhanced);
      // The enhanced decoding comes with the reference one, to hear one against the other.
      const reference = enhanced ? decode(M, id, qkd, warp, gaps) : null;
      reportProgress(id, 'drawing', 1);
      const result = { decoded, reference, tracks: tracks(M, qkd), decodedSpec: spectrogram(decoded) };
      postMessage({ id, result }, reference ? [decoded.buffer, reference.buffer] : [decoded.buffer]);
    } else {
      throw new Refusal('unknown request ' + op);
    }
  } catch (e) {
    const text = e.message || String(e);
    if (e instanceof Refusal) {
      postMessage({ id, error: text });
    } else {
      ready = createQkdEngine();
      postMessage({ id, error: 'the codec stopped (' + text + ') and was started afresh: the next file will work' });
    }
  }
};
