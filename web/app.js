// The page: reads the input, asks the worker to code it, plays, draws and
// offers the results. The codec itself runs only in worker.js, and the audio
// lives in Blobs: the page holds the frames, the tracks and what it draws.
'use strict';

const RATE = 8000;
const FRAME_BYTES = 9;
const FRAME_SAMPLES = 180;
const CODED_BIT_RATE = 67 * RATE / FRAME_SAMPLES;  // 2977.8 bit/s
const WAV_HEADER = 44;

const $ = (id) => document.getElementById(id);
const worker = new Worker('worker.js');

// ---- talking to the worker -------------------------------------------------

let nextId = 1;
const latest = {};  // per kind of request, the id of the newest
const pending = new Map();
let engine = { error: null };

worker.onmessage = (event) => {
  if (event.data.engine) return engineNews(event.data.engine);
  const { id, progress, result, error } = event.data;
  const job = pending.get(id);
  if (!job) return;
  if (progress) {
    if (job.kind === 'work' && id === latest.work) showProgress(progress.stage, progress.fraction);
    return;
  }
  pending.delete(id);
  if (error !== undefined) job.reject(new Error(error));
  else job.resolve(result);
};
worker.onerror = (event) => {
  event.preventDefault();
  engineNews({ error: 'the codec engine could not be loaded (' + (event.message || 'the worker did not start') + ')' });
};

// Resolves with the worker's result; a later request of the same kind makes an
// earlier one stale (null).
function request(message, transfer = [], kind = 'work') {
  const id = nextId++;
  latest[kind] = id;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, kind });
    worker.postMessage({ id, ...message }, transfer);
  }).then((result) => (id === latest[kind] ? result : null));
}

// While nothing else is under way, the status line says how far the engine has come.
function engineNews(news) {
  const idle = pending.size === 0;
  if (news.error) {
    engine.error = news.error;
    for (const [id, job] of pending) {
      pending.delete(id);
      job.reject(new Error(news.error));
    }
    setStatus('Error: ' + news.error + '. Reload the page to try again.', true);
  } else if (news.ready) {
    if (idle && !document.body.dataset.error) {
      $('progress').value = 1;
      setStatus('Ready: the codec engine is loaded.');
    }
  } else {
    const { received, total } = news;
    const kb = (n) => Math.round(n / 1024) + ' KB';
    if (total) $('progress').value = Math.min(1, received / total);
    else $('progress').removeAttribute('value');
    setStatus('Loading the codec engine… ' + kb(received) + (total ? ' of ' + kb(total) : '') +
              (idle ? '' : ' (your file is coded once it is in)'));
  }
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

// An error of the lost-frames fields, shown beside them as well.
class FieldError extends Error {
  constructor(message, field) {
    super(message);
    this.field = field;
  }
}

function showFieldError(error) {
  for (const id of ['lossFirst', 'lossCount']) $(id).removeAttribute('aria-invalid');
  const box = $('lossError');
  box.hidden = !error;
  box.textContent = error ? error.message : '';
  if (!error) return;
  $(error.field).setAttribute('aria-invalid', 'true');
  // In sight on a phone, where the status line is far above.
  const r = box.getBoundingClientRect();
  if (r.bottom > window.innerHeight) window.scrollBy(0, r.bottom - window.innerHeight + 8);
  else if (r.top < 0) window.scrollBy(0, r.top - 8);
}

// ---- reading the input -----------------------------------------------------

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

// Mono float samples of an audio file the browser decodes, at the rate the
// file declares where it is known (else 48000 Hz): the worker resamples them
// as qkd does.
async function browserSamples(buffer, declared = declaredRate(buffer)) {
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
  return { samples: mono, rate, channels: channels.length };
}

// ---- the state and its work ------------------------------------------------

const state = {
  name: 'speech',      // the input's name without its extension
  fileName: 'speech.wav',
  source: null,        // what to code again when the flush box changes: { file } or { samples, rate, channels }
  input: null,         // { rate, channels, samples, reader, format } of an audio input
  original: null,      // WAV Blob: the input at 8000 Hz as coded, or null for a .qkd input
  originalSamples: 0,
  qkd: null,           // Uint8Array
  encodedWith: null,   // { flush } when the page made the .qkd
  decoded: null,       // WAV Blob
  decodedSamples: 0,
  tracks: null,
  warp: 1,
  gaps: [],
  enhanced: false,     // whether decoded is the enhanced decoding
  reference: null,     // WAV Blob: the reference decoding beside an enhanced one, else null
};

// A lost-frame field as qkd decode --gap reads its numbers: digits only, at
// most nine (an empty field is 0). Nothing is rounded, nothing wraps.
function frameNumber(id, what) {
  const text = $(id).value.trim();
  if (text === '') return 0;
  if (!/^[0-9]{1,9}$/.test(text)) {
    throw new FieldError('lost frames: ' + what + ' ' + text + ': expected a whole number from 0 to 999999999', id);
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
  delete document.body.dataset.warning;
  showFieldError(null);
  try {
    await work();
  } catch (e) {
    setStatus('Error: ' + e.message, true);
    // After the status line, whose longer text moves what is below it.
    if (e instanceof FieldError) showFieldError(e);
  }
}

// A player that plays nothing: no source, nothing buffered, hidden.
function emptyPlayer(audio) {
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  audio.hidden = true;
}

function clearDecoded() {
  stopAB();
  setDownload($('downloadWav'), null);
  $('wavCommand').textContent = '';
  emptyPlayer($('codedAudio'));
  Object.assign(state, { decoded: null, decodedSamples: 0, reference: null });
  plots.decoded = null;
  enableAB();
  drawAll();
}

// Nothing of an earlier input stays on offer while a new one is read.
function clearResults() {
  clearDecoded();
  Object.assign(state, { source: null, input: null, original: null, originalSamples: 0, qkd: null, encodedWith: null,
                         tracks: null, enhanced: false });
  setDownload($('downloadQkd'), null);
  $('qkdCommand').textContent = '';
  emptyPlayer($('originalAudio'));
  $('stats').replaceChildren();
  plots.input = null;
  view.frames = 0;
  showResults(false);
}

function showResults(on) {
  $('plots').hidden = !on;
  $('nothingToSee').hidden = on;
  $('nothingToHear').hidden = on;
  if (on) resizePlots();
}

// A failed engine says so at once; one still loading takes the request when it is in.
function refuseWithoutEngine() {
  if (engine.error) throw new Error(engine.error);
}

async function openFile(file) {
  clearResults();
  refuseWithoutEngine();
  setStatus('Reading ' + file.name + '…');
  if (/\.qkd$/i.test(file.name)) return loadQkd(new Uint8Array(await file.arrayBuffer()), file.name);
  const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  const riff = String.fromCharCode(...head.subarray(0, 4)) === 'RIFF' &&
               String.fromCharCode(...head.subarray(8, 12)) === 'WAVE';
  if (riff) return codeSource({ file }, file.name);
  const buffer = await file.arrayBuffer();
  return codeSource({ ...(await browserSamples(buffer)), reader: 'browser' }, file.name);
}

// Codes a WAV file (read in pieces by the worker) or samples the browser decoded.
async function codeSource(source, fileName) {
  const flush = $('flush').checked;
  const message = source.file ? { op: 'encode', file: source.file, flush }
    : { op: 'encode', samples: source.samples.slice(), rate: source.rate, flush };
  let result = await request(message, source.file ? [] : [message.samples.buffer]);
  if (!result) return;
  if (result.browserDecodes) {
    // A WAV of a coding the page does not read itself, at the rate it declares.
    const decoded = await browserSamples(await source.file.arrayBuffer(), result.rate);
    return codeSource({ ...decoded, reader: 'browser' }, fileName);
  }
  const input = source.file ? { ...result.input, reader: 'wav' }
    : { rate: source.rate, channels: source.channels, samples: source.samples.length, reader: source.reader };
  Object.assign(state, { name: baseName(fileName), fileName, source, input, original: result.original,
                         originalSamples: result.originalSamples, qkd: result.qkd, encodedWith: { flush },
                         decoded: result.decoded, decodedSamples: result.decodedSamples, tracks: result.tracks,
                         warp: 1, gaps: [], enhanced: false, reference: null });
  const s = decodeSettings();
  if (s.warp !== 1 || s.gaps.length || s.enhanced) await redecode();
  else show(result.clipped ? result.clipped + ' samples clipped to the 16-bit range.' : '');
}

// Any 9 bytes are a frame, so a text file decodes too; say that it looks like one.
function looksLikeText(bytes) {
  const head = bytes.subarray(0, 512);
  if (head.length < FRAME_BYTES) return false;
  let text = 0;
  for (const b of head) if ((b >= 0x20 && b < 0x7f) || b === 9 || b === 10 || b === 13) ++text;
  return text === head.length;
}

async function loadQkd(bytes, fileName) {
  Object.assign(state, { name: baseName(fileName), fileName, qkd: bytes });
  await redecode();
}

async function redecode() {
  if (!state.qkd) return;
  // Neither the file on offer nor what plays or is drawn may outlive the settings shown.
  clearDecoded();
  const { warp, gaps, enhanced } = decodeSettings();
  const result = await request({ op: 'decode', qkd: state.qkd, warp, gaps, enhanced }).catch((e) => {
    // Frames past the end: the count is what to mend.
    throw gaps.length && /^lost frames/.test(e.message) ? new FieldError(e.message, 'lossCount') : e;
  });
  if (!result) return;
  Object.assign(state, { decoded: result.decoded, decodedSamples: result.decodedSamples, reference: result.reference,
                         tracks: result.tracks, warp, gaps, enhanced });
  show('');
}

function baseName(fileName) {
  return fileName.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'speech';
}

// ---- the results -----------------------------------------------------------

const urls = {};
function setBlob(key, blob) {
  if (urls[key]) URL.revokeObjectURL(urls[key]);
  urls[key] = blob ? URL.createObjectURL(blob) : null;
  return urls[key];
}

function setDownload(link, url, fileName) {
  link.classList.toggle('disabled', !url);
  link.setAttribute('aria-disabled', String(!url));
  if (url) {
    link.href = url;
    link.download = fileName;
  } else {
    link.removeAttribute('href');
  }
}

function setPlayer(audio, url) {
  if (!url) return emptyPlayer(audio);
  audio.src = url;
  audio.hidden = false;
}

function show(note) {
  const frames = Math.floor(state.qkd.length / FRAME_BYTES);
  const trailing = state.qkd.length % FRAME_BYTES;

  setPlayer($('originalAudio'), state.original ? setBlob('original', state.original) : null);
  setPlayer($('codedAudio'), setBlob('decoded', state.decoded));
  setDownload($('downloadQkd'), setBlob('qkd', new Blob([state.qkd], { type: 'application/octet-stream' })),
              state.name + '.qkd');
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
    ['coded duration', clock(frames * FRAME_SAMPLES / RATE, 2)],
    ['bit rate', CODED_BIT_RATE.toFixed(1) + ' bit/s (3200 stored)'],
    ['.qkd size', state.qkd.length + ' bytes' + (trailing ? ' (' + trailing + ' trailing ignored)' : '')],
    ['decoded', state.decodedSamples + ' samples, ' + clock(state.decodedSamples / RATE, 2)],
    ['warp', state.warp.toFixed(1)],
    ['decoding', state.enhanced ? 'enhanced (not the reference samples)' : 'reference'],
  ];
  if (state.input) {
    const coding = { 3: ', float', 6: ', A-law', 7: ', mu-law' }[state.input.format] || '';
    stats.push(['input', state.input.samples + ' samples at ' + state.input.rate + ' Hz, ' + state.input.channels +
                (state.input.channels === 1 ? ' channel' : ' channels (mixed)') + coding]);
    if (state.input.rate !== RATE) stats.push(['resampled', state.originalSamples + ' samples at 8000 Hz']);
  }
  $('stats').replaceChildren(...stats.map(([k, v]) => {
    const d = document.createElement('div');
    d.innerHTML = '<dt></dt><dd></dd>';
    d.children[0].textContent = k;
    d.children[1].textContent = String(v);
    return d;
  }));
  document.body.dataset.frames = String(frames);
  document.body.dataset.decodedSamples = String(state.decodedSamples);
  document.body.dataset.decoding = state.enhanced ? 'enhanced' : 'reference';
  $('decodingName').textContent = state.enhanced ? 'enhanced' : 'reference';

  const framesChanged = !view.frames || view.frames !== frames;
  view.frames = frames;
  if (framesChanged) setView(0, frames * FRAME_SAMPLES / RATE);
  showResults(true);
  plots.input = state.original ? { wav: state.original, samples: state.originalSamples, gram: null } : null;
  plots.decoded = { wav: state.decoded, samples: state.decodedSamples, gram: null };
  requestSpectrograms();
  drawAll();

  const against = $('abAgainst');
  against.options[1].disabled = !state.reference;
  if (!state.reference && against.value === 'reference') against.value = 'original';
  enableAB();
  $('progress').value = 1;
  if (!state.encodedWith && looksLikeText(state.qkd)) {
    note += ' Warning: this file looks like text, not coded frames (any 9 bytes decode as a frame).';
    document.body.dataset.warning = 'text';
  }
  setStatus('Done: ' + frames + ' frames, ' + (state.enhanced ? 'enhanced' : 'reference') + ' decoding. ' + note);
  delete document.body.dataset.error;
  document.body.dataset.done = String(Number(document.body.dataset.done || 0) + 1);
}

// ---- time ------------------------------------------------------------------

// Seconds as m:ss (h:mm:ss past an hour), with the given decimals.
function clock(seconds, decimals = 0) {
  const scale = 10 ** decimals;
  const whole = Math.round(seconds * scale) / scale;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = (whole % 60).toFixed(decimals).padStart(decimals ? 3 + decimals : 2, '0');
  return (h ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + s;
}

// ---- the view: what stretch of the input the plots show ---------------------

const view = { start: 0, span: 1, total: 1, frames: 0 };
const MIN_SPAN = 0.5;

function setView(start, span) {
  const total = view.frames * FRAME_SAMPLES / RATE || 1;
  view.total = total;
  view.span = Math.min(total, Math.max(Math.min(MIN_SPAN, total), span));
  view.start = Math.min(total - view.span, Math.max(0, start));
  const scroll = $('scroll');
  scroll.disabled = view.span >= total;
  scroll.value = String(Math.round(view.span >= total ? 0 : view.start / (total - view.span) * 1000));
  scroll.setAttribute('aria-valuetext', clock(view.start, 1) + ' to ' + clock(view.start + view.span, 1));
  $('viewText').textContent = clock(view.start, 1) + ' – ' + clock(view.start + view.span, 1) + ' of ' + clock(total, 1);
  $('zoomIn').disabled = view.span <= Math.min(MIN_SPAN, total);
  $('zoomOut').disabled = $('zoomAll').disabled = view.span >= total;
}

function zoom(factor, centre = view.start + view.span / 2) {
  const span = view.span * factor;
  setView(centre - (centre - view.start) * factor, span);
  viewChanged();
}

let spectrogramTimer = 0;
function viewChanged() {
  drawAll();
  clearTimeout(spectrogramTimer);
  spectrogramTimer = setTimeout(requestSpectrograms, 80);
}

// ---- drawing ---------------------------------------------------------------

const plots = { input: null, decoded: null };  // { wav, samples, gram } of each spectrogram
const MARGIN = { left: 46, right: 58, bottom: 20, top: 6 };
const TRACK_MARGIN = { left: 46, right: 8, bottom: 20, top: 6 };
const DB_RANGE = 80;
const FONT = '12px system-ui, sans-serif';

// Backing stores at the shown size times the device pixel ratio: sharp text and lines.
function resizePlots() {
  const dpr = window.devicePixelRatio || 1;
  for (const id of ['inputSpec', 'decodedSpec', 'tracks']) {
    const c = $(id);
    const width = c.clientWidth;
    const height = c.clientHeight;
    if (!width) continue;
    const w = Math.round(width * dpr), h = Math.round(height * dpr);
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
  }
  viewChanged();
}

// The canvas in CSS pixels, its context scaled to them.
function surface(id) {
  const c = $(id);
  const dpr = c.width / Math.max(1, c.clientWidth);
  const ctx = c.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, c.width, c.height);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { c, ctx, dpr, W: c.width / dpr, H: c.height / dpr };
}

const COLOURS = [[13, 17, 23], [59, 15, 112], [140, 41, 129], [222, 73, 104], [254, 159, 109], [252, 253, 191]];
function colour(t) {
  const x = Math.min(1, Math.max(0, t)) * (COLOURS.length - 1);
  const i = Math.min(COLOURS.length - 2, Math.floor(x));
  const f = x - i;
  return COLOURS[i].map((c, k) => Math.round(c + (COLOURS[i + 1][k] - c) * f));
}

// Time ticks at a step that leaves room for each label, so any length stays readable.
const STEPS = [0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];
function timeAxis(s, m) {
  const { ctx, W, H } = s;
  const width = W - m.left - m.right;
  const step = STEPS.find((st) => st / view.span * width >= 70) || STEPS[STEPS.length - 1];
  const decimals = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  ctx.fillStyle = '#c9d1d9';
  ctx.font = FONT;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  const labels = [];
  for (let t = Math.ceil(view.start / step) * step; t <= view.start + view.span + 1e-9; t += step) {
    const x = m.left + (t - view.start) / view.span * width;
    ctx.fillRect(Math.round(x), H - m.bottom, 1, 4);
    const label = clock(t, decimals);
    if (x - m.left > 16 && m.left + width - x > 16) {
      ctx.fillText(label, x, H - 2);
      labels.push(label + '@' + Math.round(x));
    }
  }
  s.c.dataset.ticks = labels.join(' ');
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
}

// Shaded stretches of comfort noise, in input seconds.
function shadeGaps(s, m) {
  const width = s.W - m.left - m.right;
  s.ctx.fillStyle = 'rgba(200, 210, 225, 0.3)';
  for (const [f, count] of state.gaps) {
    const a = (f * FRAME_SAMPLES / RATE - view.start) / view.span;
    const b = ((f + count) * FRAME_SAMPLES / RATE - view.start) / view.span;
    const left = m.left + Math.max(0, a) * width, right = m.left + Math.min(1, b) * width;
    if (right > left) s.ctx.fillRect(left, m.top, right - left, s.H - m.top - m.bottom);
  }
}

// Input seconds to a spectrogram's own samples: the decoded one runs warped.
function samplesPerSecond(plot) {
  return plot.samples / Math.max(1e-9, view.total);
}

function requestSpectrograms() {
  for (const key of ['input', 'decoded']) {
    const plot = plots[key];
    if (!plot || !plot.wav) continue;
    const c = $(key === 'input' ? 'inputSpec' : 'decodedSpec');
    const dpr = c.width / Math.max(1, c.clientWidth);
    const columns = Math.max(1, Math.min(2048, Math.round((c.clientWidth - MARGIN.left - MARGIN.right) * dpr)));
    const rate = samplesPerSecond(plot);
    const from = Math.round(view.start * rate), count = Math.max(1, Math.round(view.span * rate));
    request({ op: 'spectrogram', wav: plot.wav, from, count, columns }, [], 'spectrogram-' + key).then((gram) => {
      if (gram && plots[key] === plot) {
        plot.gram = gram;
        drawAll();
      }
    }).catch(() => {});
  }
}

function drawSpectrogram(id, plot, emptyText) {
  const s = surface(id);
  const { ctx, dpr, W, H } = s;
  const m = MARGIN;
  const left = Math.round(m.left * dpr), top = Math.round(m.top * dpr);
  const w = Math.round((W - m.left - m.right) * dpr), h = Math.round((H - m.top - m.bottom) * dpr);
  ctx.fillStyle = '#0d1117';
  ctx.fillRect(0, 0, W, H);
  const alt = $(id + 'Text');
  if (!plot) {
    ctx.fillStyle = '#8b949e';
    ctx.font = '14px system-ui, sans-serif';
    ctx.fillText(emptyText, m.left + 8, H / 2);
    alt.textContent = emptyText;
    return s;
  }
  const gram = plot.gram;
  let peak = -Infinity;
  if (gram) {
    for (const v of gram.db) peak = Math.max(peak, v);
    peak = Math.ceil(peak / 10) * 10;
    // The gram may be of an older view: place its columns by their own time.
    const rate = samplesPerSecond(plot);
    const image = ctx.createImageData(Math.max(1, w), Math.max(1, h));
    for (let x = 0; x < w; ++x) {
      const sample = (view.start + (x + 0.5) / w * view.span) * rate;
      const col = Math.floor((sample - gram.from) / gram.count * gram.columns);
      if (col < 0 || col >= gram.columns) continue;
      for (let y = 0; y < h; ++y) {
        const b = Math.floor((h - 1 - y) * (gram.bins - 1) / Math.max(1, h - 1));
        const [r, g, bl] = colour((gram.db[col * gram.bins + b] - peak + DB_RANGE) / DB_RANGE);
        const at = 4 * (y * w + x);
        image.data[at] = r; image.data[at + 1] = g; image.data[at + 2] = bl; image.data[at + 3] = 255;
      }
    }
    ctx.putImageData(image, left, top);
  }
  if (plot === plots.decoded) shadeGaps(s, m);
  // Frequency axis.
  ctx.fillStyle = '#c9d1d9';
  ctx.font = FONT;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  const ph = H - m.top - m.bottom;
  for (let k = 0; k <= 4; ++k) {
    const y = m.top + ph - k / 4 * ph;
    ctx.fillRect(m.left - 4, Math.round(y), 4, 1);
    ctx.fillText(k === 0 ? '0' : k + ' kHz', m.left - 6, Math.min(H - m.bottom - 6, Math.max(m.top + 6, y)));
  }
  // Colour bar: dB of full scale, from the view's peak down.
  const barX = W - m.right + 8;
  for (let y = 0; y < ph; ++y) {
    const [r, g, b] = colour(1 - y / ph);
    ctx.fillStyle = `rgb(${r},${g},${b})`;
    ctx.fillRect(barX, m.top + y, 10, 1.5);
  }
  ctx.fillStyle = '#c9d1d9';
  ctx.textAlign = 'left';
  if (gram) {
    ctx.fillText(peak + ' dB', barX + 13, m.top + 6);
    ctx.fillText(peak - DB_RANGE, barX + 13, H - m.bottom - 6);
  }
  ctx.textBaseline = 'alphabetic';
  timeAxis(s, m);
  alt.textContent = 'Spectrogram from ' + clock(view.start, 1) + ' to ' + clock(view.start + view.span, 1) +
                    ', 0 to 4 kHz' + (gram ? ', levels from ' + (peak - DB_RANGE) + ' to ' + peak + ' dB' : '') + '.';
  return s;
}

function drawTracks() {
  const s = surface('tracks');
  const { ctx, W, H } = s;
  const m = TRACK_MARGIN;
  ctx.fillStyle = '#0d1117';
  ctx.fillRect(0, 0, W, H);
  const tracks = state.tracks;
  if (!tracks) return s;
  const n = tracks.pitch.length;
  const width = W - m.left - m.right;
  const first = Math.max(0, Math.floor(view.start * RATE / FRAME_SAMPLES));
  const last = Math.min(n, Math.ceil((view.start + view.span) * RATE / FRAME_SAMPLES) + 1);
  const x = (i) => m.left + ((i + 0.5) * FRAME_SAMPLES / RATE - view.start) / view.span * width;
  shadeGaps(s, m);
  const h = (H - m.top - m.bottom) / 3;
  ctx.save();
  ctx.beginPath();
  ctx.rect(m.left, 0, width, H);
  ctx.clip();
  const band = (top, values, lo, hi, style, dots) => {
    const y = (v) => top + h - 3 - (Math.min(hi, Math.max(lo, v)) - lo) / (hi - lo) * (h - 6);
    ctx.strokeStyle = style;
    ctx.fillStyle = style;
    ctx.lineWidth = 1.25;
    // Many frames to a pixel: each pixel column shows their range.
    const perPixel = (last - first) / width;
    ctx.beginPath();
    if (perPixel > 1) {
      for (let px = 0; px < width; ++px) {
        const a = first + Math.floor(px * perPixel), b = Math.min(last, first + Math.floor((px + 1) * perPixel));
        let lo2 = Infinity, hi2 = -Infinity;
        for (let i = a; i < b; ++i) {
          if (Number.isNaN(values[i])) continue;
          lo2 = Math.min(lo2, values[i]);
          hi2 = Math.max(hi2, values[i]);
        }
        if (lo2 > hi2) continue;
        ctx.fillRect(m.left + px, y(hi2), 1, Math.max(1, y(lo2) - y(hi2)));
      }
    } else {
      let pen = false;
      for (let i = first; i < last; ++i) {
        if (Number.isNaN(values[i])) {
          pen = false;
          continue;
        }
        if (dots) ctx.fillRect(x(i) - 1.25, y(values[i]) - 1.25, 2.5, 2.5);
        else if (!pen) ctx.moveTo(x(i), y(values[i]));
        else ctx.lineTo(x(i), y(values[i]));
        pen = true;
      }
      if (!dots) ctx.stroke();
    }
  };
  // Pitch shows only where the frame is mostly voiced.
  const pitch = tracks.pitch.map((p, i) => (tracks.voicing[i] >= 0.5 ? p : NaN));
  let emax = -Infinity;
  for (const e of tracks.energy) emax = Math.max(emax, e);
  const ehi = Math.ceil(emax / 10) * 10;
  const bands = [[pitch, 50, 400, '#f0717f', true, ' Hz'], [tracks.voicing, 0, 1, '#3cc4b4', false, ''],
                 [tracks.energy, ehi - 60, ehi, '#f0b450', false, ' dB']];
  bands.forEach(([values, lo, hi, style, dots], k) => band(m.top + k * h, values, lo, hi, style, dots));
  ctx.restore();
  // Value axes in the margin, clear of the lines.
  ctx.font = FONT;
  ctx.textAlign = 'right';
  bands.forEach(([, lo, hi, style, , unit], k) => {
    const top = m.top + k * h;
    ctx.strokeStyle = '#30363d';
    ctx.strokeRect(m.left + 0.5, top + 0.5, width - 1, h - 1);
    ctx.fillStyle = style;
    ctx.textBaseline = 'top';
    ctx.fillText(hi + unit, m.left - 4, top + 1);
    ctx.textBaseline = 'bottom';
    ctx.fillText(lo + unit, m.left - 4, top + h - 1);
  });
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  timeAxis(s, m);
  $('tracksText').textContent = 'Pitch from 50 to 400 Hz, voicing from 0 to 1 and energy from ' + (ehi - 60) + ' to ' +
    ehi + ' dB of frames ' + first + ' to ' + (last - 1) + ', from ' + clock(view.start, 1) + ' to ' +
    clock(view.start + view.span, 1) + '.';
  return s;
}

// Each plot drawn once per change; the playhead goes on a copy.
const drawn = {};
function drawAll() {
  if ($('plots').hidden) return;
  const empty = state.qkd ? 'no original: a .qkd file was loaded' : '';
  snapshot(drawSpectrogram('inputSpec', plots.input, empty));
  snapshot(drawSpectrogram('decodedSpec', plots.decoded, state.qkd ? 'nothing decoded for these settings' : ''));
  snapshot(drawTracks());
  drawPlayhead();
}

function snapshot(s) {
  const copy = drawn[s.c.id] || (drawn[s.c.id] = document.createElement('canvas'));
  copy.width = s.c.width;
  copy.height = s.c.height;
  copy.getContext('2d').drawImage(s.c, 0, 0);
}

// ---- playhead, seeking and the read-out -----------------------------------

// Where the speech being heard is, in input seconds, or null.
function playing() {
  if (ab) return Math.max(0, audioContext.currentTime - ab.startedAt);
  const coded = $('codedAudio'), original = $('originalAudio');
  const ratio = state.decodedSamples / Math.max(1, view.frames * FRAME_SAMPLES);
  if (!coded.hidden && !coded.paused) return coded.currentTime / ratio;
  if (!original.hidden && !original.paused) return original.currentTime;
  if (!coded.hidden && coded.currentTime > 0) return coded.currentTime / ratio;
  if (!original.hidden && original.currentTime > 0) return original.currentTime;
  return null;
}

function drawPlayhead() {
  const t = playing();
  document.body.dataset.playhead = t === null ? '' : t.toFixed(2);
  for (const [id, m] of [['inputSpec', MARGIN], ['decodedSpec', MARGIN], ['tracks', TRACK_MARGIN]]) {
    const c = $(id);
    const copy = drawn[id];
    if (!copy || copy.width !== c.width) continue;
    const ctx = c.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(copy, 0, 0);
    if (t === null || t < view.start || t > view.start + view.span) continue;
    const dpr = c.width / Math.max(1, c.clientWidth);
    const width = c.clientWidth - m.left - m.right;
    const x = (m.left + (t - view.start) / view.span * width) * dpr;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(Math.round(x - dpr), 0, Math.max(2, Math.round(2 * dpr)), c.height - m.bottom * dpr);
  }
}

let following = 0;
function follow() {
  cancelAnimationFrame(following);
  const step = () => {
    const t = playing();
    // A playhead about to leave the view takes the view along.
    if (t !== null && view.span < view.total && (t > view.start + view.span || t < view.start)) {
      setView(t - view.span * 0.1, view.span);
      viewChanged();
    }
    drawPlayhead();
    const busy = ab || !$('codedAudio').paused || !$('originalAudio').paused;
    following = busy ? requestAnimationFrame(step) : 0;
  };
  step();
}

// The input second under a pointer on a plot, or null in its margins.
function timeAt(canvas, clientX) {
  const m = canvas.id === 'tracks' ? TRACK_MARGIN : MARGIN;
  const rect = canvas.getBoundingClientRect();
  const f = (clientX - rect.left - m.left) / (rect.width - m.left - m.right);
  return f < 0 || f > 1 ? null : view.start + f * view.span;
}

function seek(t) {
  const ratio = state.decodedSamples / Math.max(1, view.frames * FRAME_SAMPLES);
  const coded = $('codedAudio'), original = $('originalAudio');
  if (!coded.hidden) coded.currentTime = Math.min(t * ratio, state.decodedSamples / RATE);
  if (!original.hidden) original.currentTime = Math.min(t, state.originalSamples / RATE);
  document.body.dataset.seeked = t.toFixed(2);
  drawPlayhead();
}

function readout(canvas, event) {
  const t = timeAt(canvas, event.clientX);
  if (t === null) return;
  const rect = canvas.getBoundingClientRect();
  let text = clock(t, 2);
  if (canvas.id === 'tracks') {
    const i = Math.min(view.frames - 1, Math.floor(t * RATE / FRAME_SAMPLES));
    const tr = state.tracks;
    if (tr && i >= 0) {
      text += ', frame ' + i + ': ' + (tr.voicing[i] >= 0.5 ? 'pitch ' + Math.round(tr.pitch[i]) + ' Hz, ' : 'unvoiced, ') +
              'voicing ' + tr.voicing[i].toFixed(2) + ', energy ' + tr.energy[i].toFixed(1) + ' dB';
    }
  } else {
    const plot = canvas.id === 'inputSpec' ? plots.input : plots.decoded;
    const f = 1 - (event.clientY - rect.top - MARGIN.top) / (rect.height - MARGIN.top - MARGIN.bottom);
    if (plot && plot.gram && f >= 0 && f <= 1) {
      const gram = plot.gram;
      const col = Math.floor((t * samplesPerSecond(plot) - gram.from) / gram.count * gram.columns);
      const bin = Math.round(f * (gram.bins - 1));
      text += ', ' + Math.round(f * 4000) + ' Hz';
      if (col >= 0 && col < gram.columns) text += ', ' + gram.db[col * gram.bins + bin].toFixed(0) + ' dB';
    }
  }
  $('readout').textContent = text;
}

for (const id of ['inputSpec', 'decodedSpec', 'tracks']) {
  const c = $(id);
  let drag = null;
  c.addEventListener('pointerdown', (e) => {
    drag = { x: e.clientX, start: view.start, moved: false };
    c.setPointerCapture(e.pointerId);
  });
  c.addEventListener('pointermove', (e) => {
    readout(c, e);
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 4) drag.moved = true;
    if (drag.moved) {
      const m = id === 'tracks' ? TRACK_MARGIN : MARGIN;
      setView(drag.start - dx / (c.clientWidth - m.left - m.right) * view.span, view.span);
      viewChanged();
    }
  });
  c.addEventListener('pointerup', (e) => {
    if (drag && !drag.moved) {
      const t = timeAt(c, e.clientX);
      if (t !== null) seek(t);
    }
    drag = null;
  });
  c.addEventListener('pointercancel', () => { drag = null; });
  c.addEventListener('wheel', (e) => {
    if (!e.ctrlKey && Math.abs(e.deltaX) <= Math.abs(e.deltaY)) return;
    e.preventDefault();
    if (e.ctrlKey) zoom(e.deltaY > 0 ? 1.25 : 0.8, timeAt(c, e.clientX) ?? undefined);
    else {
      setView(view.start + e.deltaX / c.clientWidth * view.span, view.span);
      viewChanged();
    }
  }, { passive: false });
}
for (const id of ['originalAudio', 'codedAudio']) {
  for (const type of ['play', 'seeked', 'pause', 'ended']) $(id).addEventListener(type, follow);
}

// ---- A/B listening ---------------------------------------------------------

let audioContext = null;
let ab = null;  // { sources, gains, startedAt }
let hearingCoded = false;

async function audioBuffer(wav) {
  const pcm = new Int16Array(await wav.slice(WAV_HEADER).arrayBuffer());
  const b = audioContext.createBuffer(1, Math.max(1, pcm.length), RATE);
  const ch = b.getChannelData(0);
  for (let i = 0; i < pcm.length; ++i) ch[i] = pcm[i] / 32768;
  return b;
}

function stopAB() {
  if (!ab) return;
  for (const s of ab.sources) s.stop();
  ab = null;
  $('abGlyph').textContent = '▶ ';
  $('abText').textContent = 'Play A/B';
}

// What A/B plays the decoded speech against: the original, or beside an
// enhanced decoding the reference decoding of the same frames.
function abSide() {
  return $('abAgainst').value === 'reference'
    ? state.reference && { wav: state.reference, samples: state.decodedSamples }
    : state.original && { wav: state.original, samples: state.originalSamples };
}

// A/B switches between two clips in step, which needs them of one length.
function enableAB() {
  const side = abSide();
  const longer = Math.max(side ? side.samples : 0, state.decodedSamples);
  const even = side && state.decoded && Math.abs(side.samples - state.decodedSamples) <= Math.max(800, 0.05 * longer);
  $('abPlay').disabled = !even;
  $('abToggle').disabled = !even;
  $('abHint').textContent = !side || !state.decoded ? 'A/B plays both in step; switch at any moment.'
    : even ? 'A/B plays both in step; switch at any moment.'
    : 'A/B needs clips of one length: the decoded speech is ' + clock(state.decodedSamples / RATE, 1) +
      ' long against ' + clock(side.samples / RATE, 1) + ' (set the warp to 1.0).';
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

async function playAB() {
  if (ab) return stopAB();
  const side = abSide();
  if (!side) return;
  audioContext = audioContext || new AudioContext();
  const buffers = [await audioBuffer(side.wav), await audioBuffer(state.decoded)];
  const sources = [];
  const gains = [];
  for (const buffer of buffers) {
    const s = audioContext.createBufferSource();
    s.buffer = buffer;
    const g = audioContext.createGain();
    s.connect(g).connect(audioContext.destination);
    sources.push(s);
    gains.push(g);
  }
  sources[1].onended = () => { if (ab && ab.sources === sources) stopAB(); };
  for (const id of ['originalAudio', 'codedAudio']) $(id).pause();
  const at = audioContext.currentTime + 0.05;
  ab = { sources, gains, startedAt: at };
  setHearing(hearingCoded);
  for (const s of sources) s.start(at);
  $('abGlyph').textContent = '■ ';
  $('abText').textContent = 'Stop';
  follow();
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
    $('record').firstElementChild.textContent = '● ';
    $('recordText').textContent = 'Record from the microphone';
    run(() => openFile(new File(chunks, 'recording.webm')));
  };
  recorder.start();
  $('record').classList.add('on');
  $('record').firstElementChild.textContent = '■ ';
  $('recordText').textContent = 'Stop recording';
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
  clearResults();
  refuseWithoutEngine();
  setStatus('Fetching the bundled sample…');
  const response = await fetch('ru_0040.wav');
  if (!response.ok) throw new Error('cannot load the sample: ' + response.status);
  await openFile(new File([await response.blob()], 'ru_0040.wav'));
}));
$('record').addEventListener('click', toggleRecording);
$('abPlay').addEventListener('click', () => run(playAB));
$('abToggle').addEventListener('click', () => setHearing(!hearingCoded));
const showWarp = () => {
  const text = Number($('warp').value).toFixed(1);
  $('warpValue').textContent = text;
  $('warp').setAttribute('aria-valuetext', text);
};
for (const type of ['input', 'change']) $('warp').addEventListener(type, showWarp);
$('abAgainst').addEventListener('change', () => { stopAB(); setHearing(hearingCoded); enableAB(); });
for (const id of ['warp', 'lossFirst', 'lossCount', 'enhance']) {
  $(id).addEventListener('change', () => run(redecode));
}
$('flush').addEventListener('change', () => {
  if (state.source) run(() => codeSource(state.source, state.fileName));
});
$('zoomIn').addEventListener('click', () => zoom(0.5));
$('zoomOut').addEventListener('click', () => zoom(2));
$('zoomAll').addEventListener('click', () => { setView(0, view.total); viewChanged(); });
$('scroll').addEventListener('input', () => {
  setView(Number($('scroll').value) / 1000 * (view.total - view.span), view.span);
  viewChanged();
});
new ResizeObserver(() => { if (!$('plots').hidden) resizePlots(); }).observe($('see'));
window.matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)')
  .addEventListener('change', () => resizePlots());
showWarp();
