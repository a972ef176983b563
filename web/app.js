// The page: reads the input, asks the worker to code it, plays, draws and
// offers the results. The codec itself runs only in worker.js.
'use strict';

const RATE = 8000;
const FRAME_BYTES = 9;
const FRAME_SAMPLES = 180;
const CODED_BIT_RATE = 67 * RATE / FRAME_SAMPLES;  // 2977.8 bit/s

const $ = (id) => document.getElementById(id);
const worker = new Worker('worker.js');

// ---- talking to the worker -------------------------------------------------

let nextId = 1;
let latestId = 0;
const pending = new Map();

worker.onmessage = (event) => {
  const { id, progress, result, error } = event.data;
  const job = pending.get(id);
  if (!job) return;
  if (progress) {
    if (id === latestId) showProgress(progress.stage, progress.fraction);
    return;
  }
  pending.delete(id);
  if (error !== undefined) job.reject(new Error(error));
  else job.resolve(result);
};

// Resolves with the worker's result; a later request makes an earlier one stale.
function request(message, transfer = []) {
  const id = nextId++;
  latestId = id;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    worker.postMessage({ id, ...message }, transfer);
  }).then((result) => (id === latestId ? result : null));
}

// ---- status ----------------------------------------------------------------

function showProgress(stage, fraction) {
  $('progress').value = fraction;
  setStatus(stage[0].toUpperCase() + stage.slice(1) + '… ' + Math.round(fraction * 100) + ' %');
}

function setStatus(text, isError = false) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', isError);
  if (isError) document.body.dataset.error = text;
}

// ---- reading the input -----------------------------------------------------

// The mono float samples of a PCM or float WAV file as the qkd tool reads
// them (libsndfile's scaling to full scale 1.0, channels summed in float and
// divided by their count), with its rate; null for anything else.
function wavSamples(buffer) {
  const v = new DataView(buffer);
  const tag = (at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (buffer.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let fmt = null;
  for (let at = 12; at + 8 <= buffer.byteLength;) {
    const id = tag(at);
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= buffer.byteLength) {
      let format = v.getUint16(body, true);
      if (format === 0xfffe && size >= 26 && body + 26 <= buffer.byteLength) format = v.getUint16(body + 24, true);
      fmt = { format, channels: v.getUint16(body + 2, true), rate: v.getUint32(body + 4, true),
              bits: v.getUint16(body + 14, true) };
      const known = (format === 1 && [8, 16, 24, 32].includes(fmt.bits)) || (format === 3 && fmt.bits === 32);
      if (!known || fmt.channels < 1 || fmt.rate < 1) return null;
    } else if (id === 'data') {
      if (!fmt) return null;
      const width = fmt.bits / 8;
      const frame = width * fmt.channels;
      const count = Math.floor(Math.min(size, buffer.byteLength - body) / frame);
      const read = fmt.format === 3 ? (o) => v.getFloat32(o, true)
        : fmt.bits === 8 ? (o) => (v.getUint8(o) - 128) / 0x80
        : fmt.bits === 16 ? (o) => v.getInt16(o, true) / 0x8000
        : fmt.bits === 24 ? (o) => ((v.getUint8(o) | (v.getUint8(o + 1) << 8) | (v.getInt8(o + 2) << 16))) / 0x800000
        : (o) => Math.fround(v.getInt32(o, true)) / 0x80000000;
      const mono = new Float32Array(count);
      for (let i = 0; i < count; ++i) {
        let sum = 0;
        for (let c = 0; c < fmt.channels; ++c) sum = Math.fround(sum + read(body + i * frame + c * width));
        mono[i] = fmt.channels === 1 ? sum : Math.fround(sum / fmt.channels);
      }
      return { samples: mono, rate: fmt.rate, channels: fmt.channels };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// The sample rate a FLAC or Ogg (Vorbis or Opus) file declares, or 0.
function declaredRate(buffer) {
  const b = new Uint8Array(buffer, 0, Math.min(buffer.byteLength, 4096));
  const text = (at, n) => String.fromCharCode(...b.subarray(at, at + n));
  if (b.length >= 21 && text(0, 4) === 'fLaC') return (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  for (let i = 0; i + 16 < b.length; ++i) {
    if (b[i] === 1 && text(i + 1, 6) === 'vorbis') return b[i + 12] | (b[i + 13] << 8) | (b[i + 14] << 16) | (b[i + 15] << 24);
    if (text(i, 8) === 'OpusHead') return 48000;
  }
  return 0;
}

// Mono float samples of any audio file the browser decodes, at the file's own
// rate where it is known (else 48000 Hz): the worker resamples them as qkd does.
async function audioSamples(buffer) {
  const wav = wavSamples(buffer);
  if (wav) return { ...wav, reader: 'wav' };
  const declared = declaredRate(buffer);
  // A rate outside what an audio context takes is no rate to decode at.
  const rate = declared >= 3000 && declared <= 384000 ? declared : 48000;
  let audio;
  try {
    audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(buffer);
  } catch (e) {
    throw new Error('the browser cannot decode this file as audio');
  }
  const channels = [];
  for (let c = 0; c < audio.numberOfChannels; ++c) channels.push(audio.getChannelData(c));
  const mono = new Float32Array(audio.length);
  for (let i = 0; i < mono.length; ++i) {
    let sum = 0;
    for (const ch of channels) sum = Math.fround(sum + ch[i]);
    mono[i] = channels.length === 1 ? sum : Math.fround(sum / channels.length);
  }
  return { samples: mono, rate, channels: channels.length, reader: 'browser' };
}

// ---- the state and its work ------------------------------------------------

const state = {
  name: 'speech',      // the input's name without its extension
  fileName: 'speech.wav',
  input: null,         // { samples, rate, channels, reader } of an audio input
  original: null,      // Int16Array: the input at 8000 Hz as coded, or null for a .qkd input
  inputSpec: null,
  qkd: null,           // Uint8Array
  encodedWith: null,   // { flush } when the page made the .qkd
  decoded: null,
  decodedSpec: null,
  tracks: null,
  warp: 1,
  gaps: [],
  enhanced: false,     // whether decoded is the enhanced decoding
  reference: null,     // Int16Array: the reference decoding beside an enhanced one, else null
};

// A lost-frame field as qkd decode --gap reads its numbers: digits only, at
// most nine (an empty field is 0). Nothing is rounded, nothing wraps.
function frameNumber(id, what) {
  const text = $(id).value.trim();
  if (text === '') return 0;
  if (!/^[0-9]{1,9}$/.test(text)) {
    throw new Error('lost frames: ' + what + ' ' + text + ': expected a whole number from 0 to 999999999');
  }
  return Number(text);
}

function decodeSettings() {
  const warp = Number.parseFloat($('warp').value);
  const first = frameNumber('lossFirst', 'from frame');
  const count = frameNumber('lossCount', 'count');
  return { warp: Number(warp.toFixed(1)), gaps: count > 0 ? [[first, count]] : [], enhanced: $('enhance').checked };
}

async function run(work) {
  $('progress').value = 0;
  delete document.body.dataset.error;
  try {
    await work();
  } catch (e) {
    setStatus('Error: ' + e.message, true);
  }
}

// Nothing of an earlier input stays on offer while a new one is read.
function clearResults() {
  stopAB();
  Object.assign(state, { input: null, original: null, inputSpec: null, qkd: null, encodedWith: null,
                         decoded: null, decodedSpec: null, tracks: null, enhanced: false, reference: null });
  for (const id of ['downloadQkd', 'downloadWav']) setDownload($(id), null);
  $('qkdCommand').textContent = '';
  $('wavCommand').textContent = '';
  $('originalAudio').removeAttribute('src');
  $('codedAudio').removeAttribute('src');
  $('stats').replaceChildren();
  $('abPlay').disabled = true;
  $('abToggle').disabled = true;
  for (const id of ['inputSpec', 'decodedSpec', 'tracks']) {
    const c = $(id);
    c.getContext('2d').clearRect(0, 0, c.width, c.height);
  }
}

async function codeAudio(buffer, fileName) {
  clearResults();
  setStatus('Reading ' + fileName + '…');
  const input = await audioSamples(buffer);
  await codeSamples(input, fileName);
}

async function codeSamples(input, fileName) {
  if (input.samples.length === 0) throw new Error('empty input: no samples to encode');
  const flush = $('flush').checked;
  const result = await request({ op: 'encode', samples: input.samples.slice(), rate: input.rate, flush });
  if (!result) return;
  Object.assign(state, { name: baseName(fileName), fileName, input, original: result.original,
                         inputSpec: result.inputSpec, qkd: result.qkd, encodedWith: { flush },
                         decoded: result.decoded, decodedSpec: result.decodedSpec, tracks: result.tracks,
                         warp: 1, gaps: [], enhanced: false, reference: null });
  const s = decodeSettings();
  if (s.warp !== 1 || s.gaps.length || s.enhanced) await redecode();
  else show(result.clipped ? result.clipped + ' samples clipped to the 16-bit range.' : '');
}

async function loadQkd(buffer, fileName) {
  clearResults();
  Object.assign(state, { name: baseName(fileName), fileName, input: null, original: null, inputSpec: null, qkd: new Uint8Array(buffer),
                         encodedWith: null, decoded: null, decodedSpec: null, tracks: null });
  await redecode();
}

async function redecode() {
  if (!state.qkd) return;
  stopAB();
  // The decoded file on offer must be the one of the settings shown.
  setDownload($('downloadWav'), null);
  $('wavCommand').textContent = '';
  const { warp, gaps, enhanced } = decodeSettings();
  const result = await request({ op: 'decode', qkd: state.qkd, warp, gaps, enhanced });
  if (!result) return;
  Object.assign(state, { decoded: result.decoded, reference: result.reference, decodedSpec: result.decodedSpec,
                         tracks: result.tracks, warp, gaps, enhanced });
  show('');
}

function baseName(fileName) {
  return fileName.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'speech';
}

async function openFile(file) {
  const buffer = await file.arrayBuffer();
  if (/\.qkd$/i.test(file.name)) await loadQkd(buffer, file.name);
  else await codeAudio(buffer, file.name);
}

// ---- the results -----------------------------------------------------------

// A 16-bit mono WAV file with the plain 44-byte header qkd decode writes.
function wavBytes(pcm, rate) {
  const out = new ArrayBuffer(44 + pcm.length * 2);
  const v = new DataView(out);
  const put = (at, text) => { for (let i = 0; i < 4; ++i) v.setUint8(at + i, text.charCodeAt(i)); };
  put(0, 'RIFF'); v.setUint32(4, 36 + pcm.length * 2, true); put(8, 'WAVE');
  put(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  put(36, 'data'); v.setUint32(40, pcm.length * 2, true);
  for (let i = 0; i < pcm.length; ++i) v.setInt16(44 + 2 * i, pcm[i], true);
  return new Uint8Array(out);
}

const urls = {};
function setBlob(key, bytes, type) {
  if (urls[key]) URL.revokeObjectURL(urls[key]);
  urls[key] = bytes ? URL.createObjectURL(new Blob([bytes], { type })) : null;
  return urls[key];
}

function setDownload(link, url, fileName) {
  link.classList.toggle('disabled', !url);
  if (url) {
    link.href = url;
    link.download = fileName;
  } else {
    link.removeAttribute('href');
  }
}

function show(note) {
  const frames = Math.floor(state.qkd.length / FRAME_BYTES);
  const trailing = state.qkd.length % FRAME_BYTES;
  const wav = wavBytes(state.decoded, RATE);

  $('originalAudio').src = state.original ? setBlob('original', wavBytes(state.original, RATE), 'audio/wav') : '';
  $('codedAudio').src = setBlob('decoded', wav, 'audio/wav');
  setDownload($('downloadQkd'), setBlob('qkd', state.qkd, 'application/octet-stream'), state.name + '.qkd');
  setDownload($('downloadWav'), urls.decoded, state.name + '-decoded.wav');

  const command = 'qkd encode ' + (state.encodedWith && !state.encodedWith.flush ? '--no-flush ' : '') +
                  state.fileName + ' ' + state.name + '.qkd';
  $('qkdCommand').textContent = !state.encodedWith ? 'the file as loaded'
    : state.input.reader === 'wav' ? 'same bytes as: ' + command
    : 'like: ' + command + ' (the browser decoded this file, where qkd reads it with libsndfile; ' +
      'decoders may differ, and so the bytes)';
  const opts = (state.enhanced ? '--enhance ' : '') + (state.warp !== 1 ? '--warp ' + state.warp.toFixed(1) + ' ' : '') +
               state.gaps.map(([f, c]) => '--gap ' + f + ':' + c + ' ').join('');
  $('wavCommand').textContent = 'same bytes as: qkd decode ' + opts + state.name + '.qkd ' + state.name + '-decoded.wav';

  const stats = [
    ['frames', frames],
    ['coded duration', (frames * FRAME_SAMPLES / RATE).toFixed(2) + ' s'],
    ['bit rate', CODED_BIT_RATE.toFixed(1) + ' bit/s (3200 stored)'],
    ['.qkd size', state.qkd.length + ' bytes' + (trailing ? ' (' + trailing + ' trailing ignored)' : '')],
    ['decoded', state.decoded.length + ' samples, ' + (state.decoded.length / RATE).toFixed(2) + ' s'],
    ['warp', state.warp.toFixed(1)],
    ['decoding', state.enhanced ? 'enhanced (not the reference samples)' : 'reference'],
  ];
  if (state.input) {
    stats.push(['input', state.input.samples.length + ' samples at ' + state.input.rate + ' Hz, ' + state.input.channels +
                (state.input.channels === 1 ? ' channel' : ' channels (mixed)')]);
    if (state.input.rate !== RATE) stats.push(['resampled', state.original.length + ' samples at 8000 Hz']);
  }
  $('stats').replaceChildren(...stats.map(([k, v]) => {
    const d = document.createElement('div');
    d.innerHTML = '<dt></dt><dd></dd>';
    d.children[0].textContent = k;
    d.children[1].textContent = String(v);
    return d;
  }));
  document.body.dataset.frames = String(frames);
  document.body.dataset.decodedSamples = String(state.decoded.length);
  document.body.dataset.decoding = state.enhanced ? 'enhanced' : 'reference';
  $('decodingName').textContent = state.enhanced ? 'enhanced' : 'reference';

  drawSpectrogram($('inputSpec'), state.inputSpec, 'no original: a .qkd file was loaded');
  drawSpectrogram($('decodedSpec'), state.decodedSpec, '', state.gaps.map(([f, c]) =>
    [f * FRAME_SAMPLES * state.warp, (f + c) * FRAME_SAMPLES * state.warp]));
  drawTracks($('tracks'), state.tracks, state.gaps);
  const against = $('abAgainst');
  against.options[1].disabled = !state.reference;
  if (!state.reference && against.value === 'reference') against.value = 'original';
  enableAB();
  $('progress').value = 1;
  setStatus('Done: ' + frames + ' frames, ' + (state.enhanced ? 'enhanced' : 'reference') + ' decoding. ' + note);
  delete document.body.dataset.error;
  document.body.dataset.done = String(Number(document.body.dataset.done || 0) + 1);
}

// ---- drawing ---------------------------------------------------------------

const COLOURS = [[13, 17, 23], [59, 15, 112], [140, 41, 129], [222, 73, 104], [254, 159, 109], [252, 253, 191]];
function colour(t) {
  const x = Math.min(1, Math.max(0, t)) * (COLOURS.length - 1);
  const i = Math.min(COLOURS.length - 2, Math.floor(x));
  const f = x - i;
  return COLOURS[i].map((c, k) => Math.round(c + (COLOURS[i + 1][k] - c) * f));
}

function message(ctx, canvas, text) {
  ctx.fillStyle = '#8b949e';
  ctx.font = '16px system-ui, sans-serif';
  ctx.fillText(text, 16, canvas.height / 2);
}

// spans: sample ranges to shade (comfort noise).
function drawSpectrogram(canvas, gram, emptyText, spans = []) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!gram) {
    message(ctx, canvas, emptyText);
    return;
  }
  let top = -Infinity;
  for (const v of gram.db) top = Math.max(top, v);
  const range = 80;
  const image = ctx.createImageData(canvas.width, canvas.height);
  for (let x = 0; x < canvas.width; ++x) {
    const c = Math.min(gram.columns - 1, Math.floor(x * gram.columns / canvas.width));
    for (let y = 0; y < canvas.height; ++y) {
      const b = Math.floor((canvas.height - 1 - y) * (gram.bins - 1) / (canvas.height - 1));
      const [r, g, bl] = colour((gram.db[c * gram.bins + b] - top + range) / range);
      const at = 4 * (y * canvas.width + x);
      image.data[at] = r; image.data[at + 1] = g; image.data[at + 2] = bl; image.data[at + 3] = 255;
    }
  }
  ctx.putImageData(image, 0, 0);
  const total = gram.columns * gram.hop;
  ctx.fillStyle = 'rgba(200, 210, 225, 0.35)';
  for (const [a, b] of spans) ctx.fillRect(a / total * canvas.width, 0, (b - a) / total * canvas.width, canvas.height);
  timeAxis(ctx, canvas, total / RATE);
}

function timeAxis(ctx, canvas, seconds) {
  const step = seconds > 60 ? 10 : seconds > 12 ? 2 : seconds > 4 ? 1 : 0.5;
  ctx.fillStyle = '#e6edf3';
  ctx.font = '11px system-ui, sans-serif';
  ctx.shadowColor = '#000';
  ctx.shadowBlur = 3;
  for (let t = step; t < seconds; t += step) {
    const x = t / seconds * canvas.width;
    ctx.fillRect(x, canvas.height - 5, 1, 5);
    ctx.fillText(t.toFixed(step < 1 ? 1 : 0) + ' s', x + 2, canvas.height - 7);
  }
  ctx.shadowBlur = 0;
}

function drawTracks(canvas, tracks, gaps) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const n = tracks.pitch.length;
  const W = canvas.width;
  const H = canvas.height;
  const x = (i) => (i + 0.5) / n * W;
  ctx.fillStyle = 'rgba(200, 210, 225, 0.25)';
  for (const [f, c] of gaps) ctx.fillRect(f / n * W, 0, c / n * W, H);
  const band = (top, height, values, lo, hi, style, dots) => {
    ctx.strokeStyle = '#30363d';
    ctx.strokeRect(0.5, top + 0.5, W - 1, height - 1);
    ctx.strokeStyle = style;
    ctx.fillStyle = style;
    ctx.beginPath();
    for (let i = 0; i < n; ++i) {
      const y = top + height - 2 - (Math.min(hi, Math.max(lo, values[i])) - lo) / (hi - lo) * (height - 4);
      if (dots) ctx.fillRect(x(i) - 1, y - 1, 2.5, 2.5);
      else if (i === 0) ctx.moveTo(x(i), y);
      else ctx.lineTo(x(i), y);
    }
    if (!dots) ctx.stroke();
    ctx.fillStyle = '#8b949e';
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillText(hi + '', 4, top + 12);
    ctx.fillText(lo + '', 4, top + height - 4);
  };
  // Pitch shows only where the frame is mostly voiced.
  const pitch = tracks.pitch.map((p, i) => (tracks.voicing[i] >= 0.5 ? p : NaN));
  const h = H / 3;
  band(0, h, pitch, 50, 400, '#d1495b', true);
  band(h, h, tracks.voicing, 0, 1, '#2a9d8f', false);
  let emax = -Infinity;
  for (const e of tracks.energy) emax = Math.max(emax, e);
  const ehi = Math.ceil(emax / 10) * 10;
  band(2 * h, h, tracks.energy, ehi - 60, ehi, '#e9a23b', false);
  timeAxis(ctx, canvas, n * FRAME_SAMPLES / RATE);
}

// ---- A/B listening ---------------------------------------------------------

let audioContext = null;
let ab = null;  // { sources, gains }
let hearingCoded = false;

function audioBuffer(pcm) {
  const b = audioContext.createBuffer(1, Math.max(1, pcm.length), RATE);
  const ch = b.getChannelData(0);
  for (let i = 0; i < pcm.length; ++i) ch[i] = pcm[i] / 32768;
  return b;
}

function stopAB() {
  if (!ab) return;
  for (const s of ab.sources) s.stop();
  ab = null;
  $('abPlay').textContent = '▶ Play A/B';
}

// What A/B plays the decoded speech against: the original, or beside an
// enhanced decoding the reference decoding of the same frames.
function abSide() {
  return $('abAgainst').value === 'reference' ? state.reference : state.original;
}

function enableAB() {
  $('abPlay').disabled = !abSide();
  $('abToggle').disabled = !abSide();
}

function setHearing(coded) {
  hearingCoded = coded;
  const versusReference = $('abAgainst').value === 'reference';
  $('abWhich').textContent = coded ? (versusReference ? 'enhanced' : 'coded') : (versusReference ? 'reference' : 'original');
  $('abToggle').setAttribute('aria-pressed', String(coded));
  if (ab) {
    ab.gains[0].gain.value = coded ? 0 : 1;
    ab.gains[1].gain.value = coded ? 1 : 0;
  }
}

function playAB() {
  if (ab) return stopAB();
  const a = abSide();
  if (!a) return;
  audioContext = audioContext || new AudioContext();
  const sources = [];
  const gains = [];
  for (const pcm of [a, state.decoded]) {
    const s = audioContext.createBufferSource();
    s.buffer = audioBuffer(pcm);
    const g = audioContext.createGain();
    s.connect(g).connect(audioContext.destination);
    sources.push(s);
    gains.push(g);
  }
  sources[1].onended = () => { if (ab && ab.sources === sources) stopAB(); };
  ab = { sources, gains };
  setHearing(hearingCoded);
  const at = audioContext.currentTime + 0.05;
  for (const s of sources) s.start(at);
  $('abPlay').textContent = '■ Stop';
}

// ---- recording -------------------------------------------------------------

let recorder = null;
async function toggleRecording() {
  if (recorder) {
    recorder.stop();
    return;
  }
  // A new action: an earlier error no longer stands.
  delete document.body.dataset.error;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    setStatus('Error: no microphone (' + e.message + ')', true);
    return;
  }
  const chunks = [];
  recorder = new MediaRecorder(stream);
  recorder.ondataavailable = (e) => chunks.push(e.data);
  recorder.onstop = () => {
    for (const t of stream.getTracks()) t.stop();
    recorder = null;
    $('record').classList.remove('on');
    $('record').textContent = '● Record from the microphone';
    run(async () => codeAudio(await new Blob(chunks).arrayBuffer(), 'recording.webm'));
  };
  recorder.start();
  $('record').classList.add('on');
  $('record').textContent = '■ Stop recording';
  setStatus('Recording… press stop to code it.');
}

// ---- wiring ----------------------------------------------------------------

$('file').addEventListener('change', () => {
  const file = $('file').files[0];
  // Cleared, so that picking the same file again reads it again.
  if (file) run(() => openFile(file).finally(() => { $('file').value = ''; }));
});
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const file = e.dataTransfer.files[0];
  if (file) run(() => openFile(file));
});
$('sample').addEventListener('click', () => run(async () => {
  const response = await fetch('ru_0040.wav');
  if (!response.ok) throw new Error('cannot load the sample: ' + response.status);
  await codeAudio(await response.arrayBuffer(), 'ru_0040.wav');
}));
$('record').addEventListener('click', toggleRecording);
$('abPlay').addEventListener('click', playAB);
$('abToggle').addEventListener('click', () => setHearing(!hearingCoded));
$('warp').addEventListener('input', () => { $('warpValue').textContent = Number($('warp').value).toFixed(1); });
$('abAgainst').addEventListener('change', () => { stopAB(); setHearing(hearingCoded); enableAB(); });
for (const id of ['warp', 'lossFirst', 'lossCount', 'enhance']) {
  $(id).addEventListener('change', () => run(redecode));
}
$('flush').addEventListener('change', () => {
  if (state.input) run(() => codeSamples(state.input, state.fileName));
});
