// Drives the built page in the system's headless Chromium and holds the files
// it offers for download to the native qkd tool's output, byte for byte.
//
//   node web/test/browser_test.mjs --site DIR --qkd PATH --work DIR
//
// DIR is the built page, PATH the native qkd program, and the work folder
// receives the fixtures and the screenshot (web-page.png).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { serve } from '../serve.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) =>
  (v.startsWith('--') ? [...a, [v.slice(2), all[i + 1]]] : a), []));
const site = resolve(args.site);
const qkd = resolve(args.qkd);
const work = resolve(args.work);
const repo = fileURLToPath(new URL('../..', import.meta.url));
const STEP_MS = 60_000;

// Every wait ends: it fails after STEP_MS, or with its own error, saying what
// it waited for. Puppeteer's own limits are longer, so this one speaks first.
async function within(what, promise) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: nothing within ${STEP_MS / 1000} s`)), STEP_MS);
  });
  try {
    return await Promise.race([promise, limit]);
  } catch (e) {
    throw e.message.startsWith(what) ? e : new Error(`${what}: ${e.message}`);
  } finally {
    clearTimeout(timer);
  }
}

rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const native = (...a) => execFileSync(qkd, a, { stdio: ['ignore', 'ignore', 'inherit'] });
const nativeQuiet = (...a) => execFileSync(qkd, a, { stdio: 'ignore' });

// ---- fixtures --------------------------------------------------------------

// A WAV of interleaved samples (full scale 32767, any channel count) as 8-,
// 16-, 24- or 32-bit PCM or 32-bit float; extra chunks go between "fmt " and "data".
function wav(samples, rate, { channels = 1, bits = 16, float = false, extra = Buffer.alloc(0) } = {}) {
  const width = bits / 8;
  const data = Buffer.alloc(samples.length * width);
  samples.forEach((s, i) => {
    // Low bits below the 16 of the signal, so that wider formats carry more than it.
    const fine = (i * 7919) % 256;
    if (float) data.writeFloatLE((s + fine / 256) / 32768, 4 * i);
    else if (bits === 8) data.writeUInt8((s >> 8) + 128, i);
    else if (bits === 16) data.writeInt16LE(s, 2 * i);
    else if (bits === 24) data.writeIntLE(s * 256 + fine, 3 * i, 3);
    else data.writeInt32LE(s * 65536 + fine * 257, 4 * i);
  });
  const fmt = Buffer.alloc(24);
  fmt.write('fmt ', 0); fmt.writeUInt32LE(16, 4); fmt.writeUInt16LE(float ? 3 : 1, 8); fmt.writeUInt16LE(channels, 10);
  fmt.writeUInt32LE(rate, 12); fmt.writeUInt32LE(rate * width * channels, 16);
  fmt.writeUInt16LE(width * channels, 20); fmt.writeUInt16LE(bits, 22);
  const head = Buffer.alloc(12);
  head.write('RIFF', 0); head.writeUInt32LE(4 + fmt.length + extra.length + 8 + data.length, 4); head.write('WAVE', 8);
  const dataHead = Buffer.alloc(8);
  dataHead.write('data', 0); dataHead.writeUInt32LE(data.length, 4);
  return Buffer.concat([head, fmt, extra, dataHead, data]);
}

// Speech-like test signal: a pulse train gliding in pitch through a resonance,
// a noise burst and quiet ends, with a sample count that is no whole number of frames.
function speechLike(count) {
  const out = new Array(count).fill(0);
  let seed = 12345;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32) - 0.5;
  let y1 = 0, y2 = 0, next = 400;
  for (let i = 0; i < count; ++i) {
    let x = 0;
    if (i >= 400 && i < count * 0.6) {
      if (i >= next) { x = 6000; next = i + Math.round(60 + 30 * Math.sin(i / 1500)); }
    } else if (i >= count * 0.65 && i < count * 0.8) {
      x = 3000 * noise();
    }
    const y = x + 1.6 * y1 - 0.85 * y2;
    y2 = y1; y1 = y;
    out[i] = Math.max(-32768, Math.min(32767, Math.round(y * 0.5)));
  }
  return out;
}

const list = Buffer.alloc(16);
list.write('LIST', 0); list.writeUInt32LE(8, 4); list.write('INFOtest', 8);
// The first is the plain case the decoding checks start from; the others read,
// mix and resample as qkd does.
const stereo = speechLike(30_011).flatMap((x, i) => [x, Math.round(x * 0.5 + 200 * Math.sin(i / 9))]);
const inputs = [
  { name: 'plain', bytes: wav(speechLike(16_003), 8000) },
  { name: 'chunked', bytes: wav(speechLike(7_201), 8000, { extra: list }) },
  { name: 'stereo-44k', bytes: wav(stereo, 44100, { channels: 2 }) },
  { name: '24bit-11k', bytes: wav(speechLike(12_345), 11025, { bits: 24 }) },
  { name: '8bit-8k', bytes: wav(speechLike(9_000), 8000, { bits: 8 }) },
  { name: '32bit-22k', bytes: wav(speechLike(20_000), 22050, { bits: 32 }) },
  { name: 'float-48k-stereo', bytes: wav(stereo, 48000, { channels: 2, bits: 32, float: true }) },
];
for (const input of inputs) {
  input.path = join(work, input.name + '.wav');
  writeFileSync(input.path, input.bytes);
  input.qkd = join(work, input.name + '.native.qkd');
  native('encode', '-q', input.path, input.qkd);
}
const main = inputs[0];
const decodes = [
  { what: 'warp 1', warp: '1', gap: null },
  { what: 'warp 2', warp: '2', gap: null },
  { what: 'warp 0.3, frames 10..14 lost', warp: '0.3', gap: [10, 5] },
  { what: 'warp 1.7, frames 20..29 lost', warp: '1.7', gap: [20, 10] },
];
for (const d of decodes) {
  d.native = join(work, 'decoded-' + decodes.indexOf(d) + '.native.wav');
  native('decode', '-q', '--warp', d.warp, ...(d.gap ? ['--gap', d.gap.join(':')] : []), main.qkd, d.native);
}
const enhancedNative = join(work, 'enhanced.native.wav');
native('decode', '-q', '--enhance', '--warp', '1.7', '--gap', '20:10', main.qkd, enhancedNative);
// Whole frames and a trailing piece, which both ignore.
const trailing = join(work, 'trailing.qkd');
writeFileSync(trailing, readFileSync(main.qkd).subarray(0, 9 * 30 + 4));
const trailingWav = join(work, 'trailing.native.wav');
nativeQuiet('decode', '-q', trailing, trailingWav);  // it warns of the trailing piece
const broken = [
  { name: 'empty.qkd', bytes: Buffer.alloc(0), error: 'empty input' },
  { name: 'short.qkd', bytes: Buffer.alloc(5, 1), error: 'no whole frame' },
  { name: 'text.wav', bytes: Buffer.from('not audio at all\n'.repeat(20)), error: 'cannot decode this file as audio' },
  // Rates the tool's resampler range leaves out: at 1 Hz a short file would
  // make more samples than the module's memory holds.
  ...[['1hz', 1_000, 1], ['1hz-long', 100_000, 1], ['999hz', 1_000, 999], ['1ghz', 8_000, 1e9]].map(([n, count, rate]) =>
    ({ name: n + '.wav', bytes: wav(speechLike(count), rate), error: 'the sample rate must be from 1000 to 384000 Hz' })),
];
for (const b of broken) writeFileSync((b.path = join(work, b.name)), b.bytes);
const sampleQkd = join(work, 'ru_0040.native.qkd');
native('encode', '-q', join(repo, 'samples', 'ru_0040.wav'), sampleQkd);
const sampleFrames = readFileSync(sampleQkd).length / 9;

// ---- the browser -----------------------------------------------------------

const server = await serve(site);
const url = `http://127.0.0.1:${server.address().port}/`;
const browser = await within('starting Chromium', puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // A fake microphone (a beeping tone), granted without asking.
  args: ['--no-sandbox', '--disable-gpu', '--mute-audio', '--no-first-run', '--window-size=1100,1800',
         '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  defaultViewport: { width: 1100, height: 1600 },
  protocolTimeout: 2 * STEP_MS,
  timeout: 2 * STEP_MS,
})).catch((e) => {
  console.log('FAIL ' + e.message);
  process.exit(1);
});
const failures = [];
// Throws with where two byte strings part.
function sameBytes(got, file) {
  const want = readFileSync(file);
  if (got.equals(want)) return;
  let at = 0;
  while (at < got.length && at < want.length && got[at] === want[at]) ++at;
  throw new Error(`${got.length} bytes against ${want.length} of ${file}, first difference at byte ${at}`);
}
function check(what, fn) {
  try {
    fn();
    console.log('ok   ' + what);
  } catch (e) {
    failures.push(what);
    // On one line, as assert's messages spread the values they compare over several.
    console.log('FAIL ' + what + ': ' + e.message.replace(/\s*\n\s*/g, ' ').trim().slice(0, 400));
  }
}

try {
  const page = await within('opening a tab', browser.newPage());
  page.setDefaultTimeout(2 * STEP_MS);
  const requests = [];
  page.on('request', (r) => requests.push(r.method() + ' ' + r.url()));
  page.on('pageerror', (e) => failures.push('page error: ' + e.message));
  // The bytes a download link offers, read from its blob inside the page. A
  // click would go through the browser's download manager, which on a busy
  // machine drops downloads that come in quick succession.
  async function download(selector) {
    const link = await within('reading ' + selector, page.$eval(selector, (a) => ({
      offered: !a.classList.contains('disabled') && a.hasAttribute('href'), href: a.href, name: a.download })));
    assert.ok(link.offered, selector + ' offers no file');
    assert.match(link.href, /^blob:/, selector + ' links to no blob');
    const kind = selector === '#downloadQkd' ? /.\.qkd$/ : /.-decoded\.wav$/;
    assert.match(link.name, kind, selector + ' saves under the name ' + JSON.stringify(link.name));
    const base64 = await within('fetching the file of ' + selector, page.evaluate(async (href) => {
      const bytes = new Uint8Array(await (await fetch(href)).arrayBuffer());
      let text = '';
      for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
      return btoa(text);
    }, link.href));
    return Buffer.from(base64, 'base64');
  }

  // Runs an action and waits until the page has shown its result.
  const settled = (what, action) => within(what, (async () => {
    // An error a failing step left behind would end the wait at once and be
    // taken for this action's.
    await page.evaluate(() => delete document.body.dataset.error);
    const before = await page.evaluate(() => Number(document.body.dataset.done || 0));
    await action();
    await page.waitForFunction((n) => Number(document.body.dataset.done || 0) > n || document.body.dataset.error,
                               {}, before);
    const error = await page.evaluate(() => document.body.dataset.error);
    if (error) throw new Error('the page says: ' + error);
  })());
  // Runs an action that must fail; resolves with the page's error text.
  const failing = (what, action) => within(what + ' (which must fail)', (async () => {
    await page.evaluate(() => delete document.body.dataset.error);
    await action();
    await page.waitForFunction(() => document.body.dataset.error);
    return page.evaluate(() => document.body.dataset.error);
  })());
  const offered = (selector) => page.$eval(selector, (a) => !a.classList.contains('disabled') && a.hasAttribute('href'));
  const frames = () => page.evaluate(() => Number(document.body.dataset.frames));
  const setValue = (id, value) => settled(`setting ${id} to ${value}`, () => page.evaluate((i, v) => {
    const el = document.getElementById(i);
    el.value = v;
    el.dispatchEvent(new Event('change'));
  }, id, value));
  const upload = (path) => settled('opening ' + basename(path), async () => (await page.$('#file')).uploadFile(path));

  await within('loading the page', page.goto(url, { waitUntil: 'load' }));
  const onPage = await page.evaluate(() => typeof createQkdEngine);
  check('the codec is not loaded on the page itself', () => assert.equal(onPage, 'undefined'));

  for (const input of inputs) {
    await upload(input.path);
    const q = await download('#downloadQkd');
    check(`${input.name}.wav: the downloaded .qkd equals qkd encode`, () => sameBytes(q, input.qkd));
    if (input === main) {
      const w = await download('#downloadWav');
      check(`${input.name}.wav: the downloaded WAV equals qkd decode of qkd encode`,
            () => sameBytes(w, decodes[0].native));
    }
  }

  await upload(main.qkd);
  const lengths = {};
  for (const d of decodes) {
    await setValue('warp', d.warp);
    await setValue('lossCount', d.gap ? String(d.gap[1]) : '0');
    if (d.gap) await setValue('lossFirst', String(d.gap[0]));
    const w = await download('#downloadWav');
    lengths[d.warp] = w.length - 44;
    check(`.qkd input, ${d.what}: the downloaded WAV equals qkd decode`, () => sameBytes(w, d.native));
  }
  check('warp 2 doubles the decoded length', () => {
    const ratio = lengths['2'] / lengths['1'];
    assert.ok(Math.abs(ratio - 2) < 0.05, 'ratio ' + ratio);
  });
  // Enhanced decoding, at the last settings: the tool's bytes, said on the page, and A/B
  // against the reference decoding of the same frames.
  await settled('turning enhanced decoding on', () => page.evaluate(() => {
    const el = document.getElementById('enhance');
    el.checked = true;
    el.dispatchEvent(new Event('change'));
  }));
  const enhancedWav = await download('#downloadWav');
  const shown = await page.evaluate(() => ({
    decoding: document.body.dataset.decoding,
    caption: document.getElementById('decodingName').textContent,
    command: document.getElementById('wavCommand').textContent,
    against: !document.querySelector('#abAgainst option[value="reference"]').disabled,
  }));
  check('enhanced decoding: the downloaded WAV equals qkd decode --enhance, and the page says so', () => {
    sameBytes(enhancedWav, enhancedNative);
    assert.equal(shown.decoding, 'enhanced');
    assert.equal(shown.caption, 'enhanced');
    assert.match(shown.command, /qkd decode --enhance /);
    assert.ok(shown.against, 'no A/B against the reference decoding');
  });
  await settled('turning enhanced decoding off', () => page.evaluate(() => {
    const el = document.getElementById('enhance');
    el.checked = false;
    el.dispatchEvent(new Event('change'));
  }));
  const referenceAgain = await download('#downloadWav');
  check('enhanced decoding off: the reference decoding again', () => sameBytes(referenceAgain, decodes[3].native));
  // Frames lost past the end: an error, and no decoded file for settings it does not match.
  await setValue('lossFirst', '0');
  const pastEnd = String(readFileSync(main.qkd).length / 9 + 1);
  const gapError = await failing('losing frames past the end', () => page.evaluate((n) => {
    const el = document.getElementById('lossCount');
    el.value = n;
    el.dispatchEvent(new Event('change'));
  }, pastEnd));
  const wavAfterGapError = await offered('#downloadWav');
  check('lost frames past the end: an error and no WAV on offer', () => {
    assert.match(gapError, /reach past the last frame/);
    assert.equal(wavAfterGapError, false);
  });
  // Numbers the tool's --gap refuses: past nine digits (which would wrap at
  // 2^32 in the module), or not whole.
  for (const [first, count] of [['4294967296', '1'], ['4294967301', '3'], ['5', '4294967297'], ['1.5', '2'],
                                ['-1', '2']]) {
    const error = await failing(`losing ${count} frames from ${first}`, () => page.evaluate((f, c) => {
      document.getElementById('lossFirst').value = f;
      const el = document.getElementById('lossCount');
      el.value = c;
      el.dispatchEvent(new Event('change'));
    }, first, count));
    const left = await offered('#downloadWav');
    check(`lost frames ${first}:${count}: refused, no WAV on offer`, () => {
      assert.match(error, /expected a whole number from 0 to 999999999/);
      assert.equal(left, false);
    });
  }
  await page.evaluate(() => { document.getElementById('lossFirst').value = '0'; });
  await setValue('lossCount', '0');
  await setValue('warp', '1');

  await upload(trailing);
  const trailingBytes = await download('#downloadWav');
  check('a .qkd with a trailing piece decodes as qkd decode does', () => sameBytes(trailingBytes, trailingWav));

  for (const b of broken) {
    const error = await failing('opening ' + b.name, async () => (await page.$('#file')).uploadFile(b.path));
    const left = [await offered('#downloadQkd'), await offered('#downloadWav')];
    check(`${b.name}: "${b.error}", nothing on offer`, () => {
      assert.ok(error.includes(b.error), error);
      assert.deepEqual(left, [false, false]);
    });
  }

  // After every refusal the engine still codes as the tool does.
  await upload(main.path);
  const again = await download('#downloadQkd');
  check('after the refused files, a WAV codes to qkd encode\'s bytes again', () => sameBytes(again, main.qkd));

  // A recording goes through the browser's own decoder (Opus in WebM) and the same resampler.
  // Headless Chromium's fake microphone delivers sound unreliably on a loaded machine (short
  // recordings, WebM the browser then cannot decode), so this runs only when asked for.
  if (process.env.QKD_WEB_MICROPHONE === '1') {
    const recordStart = Date.now();
    await within('starting the recording', (async () => {
      await page.click('#record');
      await page.waitForFunction(() => document.getElementById('record').classList.contains('on'));
    })());
    await new Promise((ok) => setTimeout(ok, 1500));
    await settled('coding the recording', () => page.click('#record'));
    const recordMs = Date.now() - recordStart;
    const recorded = await frames();
    check(`a recording of at most ${recordMs} ms codes to a matching number of frames (${recorded})`,
          () => assert.ok(recorded > 0 && recorded <= Math.ceil(recordMs / 22.5) + 3));
  }

  await settled('coding the sample', () => page.click('#sample'));
  const sample = await frames();
  check(`the 16 kHz sample codes to ${sampleFrames} frames, as qkd encode makes`, () => assert.equal(sample, sampleFrames));
  const sampleBytes = await download('#downloadQkd');
  check('the 16 kHz sample: the downloaded .qkd equals qkd encode', () => sameBytes(sampleBytes, sampleQkd));

  // The picture shows comfort noise too.
  await setValue('lossFirst', '100');
  await setValue('lossCount', '12');
  const shot = join(work, 'web-page.png');
  await within('taking the screenshot', page.screenshot({ path: shot, fullPage: true }));
  // A small copy, as docs/web.md shows it.
  await page.setViewport({ width: 1100, height: 1600, deviceScaleFactor: 0.5 });
  await within('taking the small screenshot', page.screenshot({ path: join(work, 'web-page-small.png'), fullPage: true }));
  // The browser itself reads the PNG back: a blank page has next to no colours.
  const stats = await within('reading the screenshot back', page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    const colours = new Set();
    for (let i = 0; i < px.length; i += 4 * 7) colours.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
    return { width: c.width, height: c.height, colours: colours.size };
  }, readFileSync(shot).toString('base64')));
  check(`the screenshot is not blank (${stats.width}x${stats.height}, ${stats.colours} colours)`,
        () => assert.ok(stats.colours > 200 && stats.width > 500 && stats.height > 500));

  check('the coding ran in a worker', () => assert.ok(page.workers().length >= 1));
  const foreign = requests.filter((r) => !r.startsWith('GET ' + url) && !/^GET (blob|data):/.test(r));
  check('nothing left the page but its own files', () => assert.deepEqual(foreign, []));
} catch (e) {
  failures.push(e.message);
  console.log('FAIL ' + e.message);
} finally {
  // A browser that will not close is no failure of the page, but must not hold the run.
  await within('closing Chromium', browser.close()).catch((e) => {
    console.log('note: ' + e.message + '; killed');
    browser.process()?.kill('SIGKILL');
  });
  server.close();
}

if (failures.length) {
  console.log(`web: ${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('web: all browser checks passed; screenshot in ' + join(work, 'web-page.png'));
