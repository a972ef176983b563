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
import { createServer, get } from 'node:http';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';
import { serve } from '../serve.mjs';
import { chromiumProcesses, speechLike, wav, writeLongWav } from './fixtures.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) =>
  (v.startsWith('--') ? [...a, [v.slice(2), all[i + 1]]] : a), []));
const site = resolve(args.site);
const qkd = resolve(args.qkd);
const work = resolve(args.work);
const repo = fileURLToPath(new URL('../..', import.meta.url));
const STEP_MS = 60_000;
// The long file: minutes of 44.1 kHz stereo, and what the renderer may take for it.
const LONG_MINUTES = Number(process.env.QKD_WEB_LONG_MINUTES || 15);
const LONG_RENDERER_MB = 400;

// Every wait ends: it fails after STEP_MS, or with its own error, saying what
// it waited for. Puppeteer's own limits are longer, so this one speaks first.
async function within(what, promise, ms = STEP_MS) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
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
  // The ends of the resampler's range, where a piece makes the most and the fewest samples.
  { name: 'edge-1000hz', bytes: wav(speechLike(3_001), 1000) },
  { name: 'edge-384k', bytes: wav(speechLike(300_007), 384000) },
  { name: 'alaw-8k', bytes: wav(speechLike(6_000), 8000, { law: 6 }), rate: 8000 },
  { name: 'mulaw-16k-stereo', bytes: wav(speechLike(12_000), 16000, { law: 7, channels: 2 }), rate: 16000 },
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
// Any 9 bytes are a frame: text decodes, with a warning.
const textQkd = join(work, 'notes.qkd');
writeFileSync(textQkd, 'These are my notes, not coded speech.\n'.repeat(3));
const long = join(work, 'long.wav');
writeLongWav(long, LONG_MINUTES);
const longQkd = join(work, 'long.native.qkd');
native('encode', '-q', long, longQkd);
const sampleQkd = join(work, 'ru_0040.native.qkd');
native('encode', '-q', join(repo, 'samples', 'ru_0040.wav'), sampleQkd);
const sampleFrames = readFileSync(sampleQkd).length / 9;

// ---- the browser -----------------------------------------------------------

const server = await serve(site);
const mainServer = server;
const url = `http://127.0.0.1:${server.address().port}/`;
const browser = await within('starting Chromium', puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // A fake microphone (a beeping tone), granted without asking.
  args: ['--no-sandbox', '--disable-gpu', '--mute-audio', '--no-first-run', '--window-size=1100,1800',
         '--autoplay-policy=no-user-gesture-required',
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
// The page's files through a server that sends the engine slowly (16 KB
// every 100 ms) or answers 404 for it.
function engineServer(mode) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    if (path !== '/qkd_engine.wasm') {
      get({ host: '127.0.0.1', port: mainServer.address().port, path: req.url }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      }).on('error', () => res.writeHead(502).end());
    } else if (mode === 'missing') {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    } else {
      const body = readFileSync(join(site, 'qkd_engine.wasm'));
      res.writeHead(200, { 'Content-Type': 'application/wasm', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        res.write(body.subarray(at, (at += 16384)));
        if (at >= body.length) {
          clearInterval(timer);
          res.end();
        }
      }, 100);
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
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
  const refused = [];
  page.on('response', (r) => { if (r.status() >= 400) refused.push(r.status() + ' ' + r.url()); });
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

  const engineReady = (p) => within('loading the codec engine', p.waitForFunction(() =>
    /the codec engine is loaded/.test(document.getElementById('status').textContent) || document.body.dataset.error));
  await within('loading the page', page.goto(url, { waitUntil: 'load' }));
  await engineReady(page);
  const onPage = await page.evaluate(() => typeof createQkdEngine);
  check('the codec is not loaded on the page itself', () => assert.equal(onPage, 'undefined'));
  const empty = await page.evaluate(() => ({
    players: [...document.querySelectorAll('audio')].map((a) => a.hidden && !a.hasAttribute('src')),
    plots: document.getElementById('plots').hidden,
    said: document.getElementById('nothingToSee').hidden,
  }));
  check('the empty page: no players, no plots, a word of what comes, no failed request', () => {
    assert.deepEqual(empty, { players: [true, true], plots: true, said: false });
    assert.deepEqual(refused, []);
  });
  // The players after an error: nothing to play, nothing loaded.
  const players = () => page.evaluate(() => [...document.querySelectorAll('audio')].map((a) =>
    ({ src: a.hasAttribute('src'), loaded: a.networkState !== a.NETWORK_EMPTY, hidden: a.hidden })));
  const silent = { src: false, loaded: false, hidden: true };

  for (const input of inputs) {
    await upload(input.path);
    const q = await download('#downloadQkd');
    check(`${input.name}.wav: the downloaded .qkd equals qkd encode`, () => sameBytes(q, input.qkd));
    if (input.rate) {
      const said = await page.$eval('#stats', (d) => d.textContent);
      check(`${input.name}.wav: the page names its rate`, () => assert.match(said, new RegExp(`at ${input.rate} Hz`)));
    }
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
  const afterGap = await page.evaluate(() => ({
    beside: document.getElementById('lossError').hidden ? '' : document.getElementById('lossError').textContent,
    invalid: document.getElementById('lossCount').getAttribute('aria-invalid'),
    drawn: document.getElementById('decodedSpecText').textContent,
    coded: (({ hidden, networkState, NETWORK_EMPTY }) => hidden && networkState === NETWORK_EMPTY)(
      document.getElementById('codedAudio')),
  }));
  check('lost frames past the end: an error beside the fields, no WAV on offer, no earlier decoding heard or drawn', () => {
    assert.match(gapError, /reach past the last frame/);
    assert.equal(wavAfterGapError, false);
    assert.match(afterGap.beside, /reach past the last frame/);
    assert.equal(afterGap.invalid, 'true');
    assert.match(afterGap.drawn, /nothing decoded/);
    assert.ok(afterGap.coded, 'the decoded player still holds audio');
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

  await upload(textQkd);
  const warned = await page.evaluate(() => [document.body.dataset.warning, document.getElementById('status').textContent]);
  check('a text file named .qkd decodes with a warning', () => {
    assert.equal(warned[0], 'text');
    assert.match(warned[1], /looks like text/);
  });

  await upload(main.path);
  for (const b of broken) {
    const error = await failing('opening ' + b.name, async () => (await page.$('#file')).uploadFile(b.path));
    const left = [await offered('#downloadQkd'), await offered('#downloadWav')];
    const heard = await players();
    check(`${b.name}: "${b.error}", nothing on offer or to play`, () => {
      assert.ok(error.includes(b.error), error);
      assert.deepEqual(left, [false, false]);
      assert.deepEqual(heard, [silent, silent]);
    });
  }

  // After every refusal the engine still codes as the tool does.
  await upload(main.path);
  const again = await download('#downloadQkd');
  check('after the refused files, a WAV codes to qkd encode\'s bytes again', () => sameBytes(again, main.qkd));
  // A/B switches between clips in step: not when the warp makes one three times the other.
  const abState = () => page.evaluate(() => [document.getElementById('abPlay').disabled,
                                             document.getElementById('abHint').textContent]);
  const abAtOne = await abState();
  await setValue('warp', '2.8');
  const abWarped = await abState();
  await setValue('warp', '1');
  check('A/B is offered at warp 1 and not at warp 2.8, saying why', () => {
    assert.equal(abAtOne[0], false);
    assert.equal(abWarped[0], true);
    assert.match(abWarped[1], /one length/);
  });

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

  // The plots: time in m:ss with room between labels, zoom, click to seek, the
  // playhead following the player, a read-out under the pointer.
  const ticks = (id) => page.$eval('#' + id, (c) => c.dataset.ticks.split(' ').map((t) => t.split('@')));
  const spaced = (list) => list.every(([, x], i) => i === 0 || Number(x) - Number(list[i - 1][1]) >= 60);
  const wholeTicks = await ticks('tracks');
  await page.click('#zoomIn');
  await page.click('#zoomIn');
  const zoomedTicks = await ticks('decodedSpec');
  const viewText = await page.$eval('#viewText', (o) => o.textContent);
  check(`time labels in m:ss, spaced, finer when zoomed (${wholeTicks.map((t) => t[0]).join(' ')} / ` +
        `${zoomedTicks.map((t) => t[0]).join(' ')})`, () => {
    for (const list of [wholeTicks, zoomedTicks]) {
      assert.ok(list.length >= 3 && spaced(list), JSON.stringify(list));
      for (const [label] of list) assert.match(label, /^\d+:\d\d(\.\d+)?$/);
    }
    assert.match(viewText, /^0:02\.1 – 0:03\.5 of 0:05\.6$/);
  });
  const box = await page.$eval('#tracks', (c) => { const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
  await page.mouse.move(box[0] + box[2] / 2, box[1] + box[3] / 2);
  await page.mouse.down();
  await page.mouse.up();
  const seeked = await page.evaluate(() => [Number(document.body.dataset.seeked), document.getElementById('readout').textContent,
                                            document.getElementById('codedAudio').currentTime]);
  check(`a click on a plot seeks both players (${seeked[0]} s) and the read-out names the frame (${seeked[1]})`, () => {
    assert.ok(seeked[0] > 2.6 && seeked[0] < 2.9, String(seeked[0]));
    assert.ok(Math.abs(seeked[2] - seeked[0]) < 0.05, String(seeked[2]));
    assert.match(seeked[1], /^0:02\.\d\d, frame \d+: .*voicing [\d.]+, energy -?[\d.]+ dB$/);
  });
  await within('playing from there', page.evaluate(() => document.getElementById('codedAudio').play()));
  await within('the playhead following the player', page.waitForFunction(
    (from) => Number(document.body.dataset.playhead) > from + 0.1, {}, seeked[0]));
  await page.evaluate(() => document.getElementById('codedAudio').pause());
  check('the playhead follows the player', () => {});
  await page.click('#zoomAll');

  // What a screen reader is told.
  const tree = await within('reading the accessibility tree', page.accessibility.snapshot({ interestingOnly: false }));
  const nodes = [];
  (function walk(n) { if (!n) return; nodes.push(n); for (const c of n.children || []) walk(c); })(tree);
  const named = (role) => nodes.filter((n) => n.role === role).map((n) => n.name);
  const warpText = await page.$eval('#warp', (el) => el.getAttribute('aria-valuetext'));
  const contrast = await page.evaluate(() => {
    const lum = (css) => {
      const [r, g, b] = css.match(/\d+/g).map(Number).map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const style = getComputedStyle(document.getElementById('zoomAll'));
    const [a, b] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
  check('accessibility: named players, plots, progress, fields and buttons; a readable slider; disabled text legible', () => {
    const audio = nodes.filter((n) => /audio/i.test(n.role));
    assert.deepEqual(audio.map((n) => n.name), ['Original (8000 Hz, as coded)', 'Coded and decoded (reference decoding)']);
    assert.deepEqual(named('image').concat(named('img')),
                     ['Input spectrogram (0–4 kHz)', 'Decoded spectrogram (0–4 kHz)',
                      'Coded parameters per frame: pitch (Hz), voicing, energy (dB)']);
    const images = nodes.filter((n) => n.role === 'image' || n.role === 'img');
    for (const n of images) assert.match(n.description || '', /from 0:00\.0 to 0:05\.6/);
    assert.deepEqual(named('progressbar'), ['Progress']);
    assert.ok(named('group').includes('Lose frames:'), JSON.stringify(named('group')));
    // Chromium's own tree gives a native slider's value as a number, not its
    // aria-valuetext, which other browsers read out.
    const slider = nodes.find((n) => n.role === 'slider' && /Warp/.test(n.name));
    assert.equal(slider && slider.value, 1, JSON.stringify(slider));
    assert.equal(warpText, '1.0');
    const buttons = named('button');
    for (const name of ['Record from the microphone', 'Play A/B']) assert.ok(buttons.includes(name), JSON.stringify(buttons));
    assert.ok(buttons.every((b) => !/[●▶■]/.test(b)), JSON.stringify(buttons));
    assert.ok(contrast >= 4.5, 'disabled button contrast ' + contrast.toFixed(2));
  });

  // The picture shows comfort noise too: the desktop at 1280x800.
  await setValue('lossFirst', '100');
  await setValue('lossCount', '12');
  await page.setViewport({ width: 1280, height: 800 });
  await within('redrawing at 1280 px', page.waitForFunction(() =>
    document.getElementById('tracks').width === document.getElementById('tracks').clientWidth));
  const shot = join(work, 'web-page.png');
  await within('taking the screenshot', page.screenshot({ path: shot, fullPage: true }));
  // A small copy, as the README and docs/web.md show it.
  await page.setViewport({ width: 1280, height: 800, deviceScaleFactor: 0.5 });
  await within('taking the small screenshot', page.screenshot({ path: join(work, 'web-desktop.png'), fullPage: true }));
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

  // A phone: 390 px wide at twice the pixels, with touch.
  const phone = await within('opening a phone tab', browser.newPage());
  phone.setDefaultTimeout(2 * STEP_MS);
  phone.on('pageerror', (e) => failures.push('phone page error: ' + e.message));
  await phone.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  await within('loading the page on the phone', phone.goto(url, { waitUntil: 'load' }));
  await engineReady(phone);
  const phoneDone = () => phone.evaluate(() => Number(document.body.dataset.done || 0));
  await within('coding the sample on the phone', (async () => {
    await phone.click('#sample');
    await phone.waitForFunction(() => document.body.dataset.done || document.body.dataset.error);
  })());
  const layout = await phone.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    canvases: [...document.querySelectorAll('canvas')].map((c) => c.width / c.clientWidth),
  }));
  const slider = await phone.$eval('#warp', (el) => {
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top + r.height / 2, w: r.width };
  });
  const doneBefore = await phoneDone();
  await within('dragging the warp slider by touch', (async () => {
    const from = slider.x + slider.w * (0.8 / 4.8);
    await phone.touchscreen.touchStart(from, slider.y);
    for (let k = 1; k <= 8; ++k) await phone.touchscreen.touchMove(from + k * slider.w * 0.05, slider.y);
    await phone.touchscreen.touchEnd();
    await phone.waitForFunction((n) => Number(document.body.dataset.done || 0) > n || document.body.dataset.error, {},
                                doneBefore);
  })());
  const dragged = await phone.evaluate(() => [Number(document.getElementById('warp').value), document.body.dataset.error || '']);
  check(`phone: the page fits 390 px (${layout.width}), plots drawn at 2 pixels a pixel, the slider follows touch ` +
        `(warp ${dragged[0]})`, () => {
    assert.ok(layout.width <= 390, 'page width ' + layout.width);
    assert.deepEqual(layout.canvases, [2, 2, 2]);
    assert.equal(dragged[1], '');
    assert.ok(dragged[0] >= 2 && dragged[0] <= 3.4, 'warp ' + dragged[0]);
  });
  await phone.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true, hasTouch: true });
  // The plots as a phone shows them, one screen's worth.
  await phone.evaluate(() => document.getElementById('see').scrollIntoView({ block: 'start' }));
  await within('taking the phone screenshot', phone.screenshot({ path: join(work, 'web-phone.png') }));
  // Typing a bad number: refused, with the error beside the field, in sight.
  await phone.evaluate(() => { const el = document.getElementById('lossFirst'); el.value = ''; el.scrollIntoView({ block: 'end' }); });
  await phone.tap('#lossFirst');
  await phone.keyboard.type('abc');
  await phone.keyboard.press('Enter');
  await phone.evaluate(() => document.getElementById('lossFirst').blur());
  await within('the error of a bad frame number', phone.waitForFunction(() => !document.getElementById('lossError').hidden));
  const beside = await phone.evaluate(() => {
    const r = document.getElementById('lossError').getBoundingClientRect();
    return { text: document.getElementById('lossError').textContent, inSight: r.top >= 0 && r.bottom <= innerHeight,
             at: [r.top, r.bottom, innerHeight],
             invalid: document.getElementById('lossFirst').getAttribute('aria-invalid') };
  });
  check('phone: "abc" as a frame number is refused beside the field, in sight', () => {
    assert.match(beside.text, /from frame abc: expected a whole number/);
    assert.ok(beside.inSight, 'the error is off screen: ' + beside.at);
    assert.equal(beside.invalid, 'true');
  });
  await phone.close();

  // The engine over a slow link says how far it has come; a missing one says so in words.
  for (const mode of ['slow', 'missing']) {
    const other = await engineServer(mode);
    const tab = await within('opening a tab for a ' + mode + ' engine', browser.newPage());
    try {
      await within('loading the page with a ' + mode + ' engine',
                   tab.goto(`http://127.0.0.1:${other.address().port}/`, { waitUntil: 'load' }));
      if (mode === 'slow') {
        await within('the engine loading, part way', tab.waitForFunction(() => {
          const p = document.getElementById('progress');
          return /^Loading the codec engine… \d+ KB of \d+ KB/.test(document.getElementById('status').textContent) &&
                 p.value > 0.1 && p.value < 0.9;
        }, { polling: 50 }));
        await engineReady(tab);
        const working = await within('coding the sample after a slow engine', (async () => {
          await tab.click('#sample');
          await tab.waitForFunction(() => document.body.dataset.done || document.body.dataset.error);
          return tab.evaluate(() => [Number(document.body.dataset.frames), document.body.dataset.error || '']);
        })());
        check('a slow engine: its loading shown part way, then it codes', () => assert.deepEqual(working, [sampleFrames, '']));
      } else {
        const said = await within('the missing engine', (async () => {
          await tab.waitForFunction(() => document.body.dataset.error);
          await tab.click('#sample');
          await tab.waitForFunction(() => document.body.dataset.error);
          return tab.evaluate(() => document.body.dataset.error);
        })());
        check(`a missing engine: said in words (${said})`, () =>
          assert.match(said, /the codec engine could not be loaded \(qkd_engine\.wasm: HTTP 404\)/));
      }
    } finally {
      await tab.close();
      other.close();
    }
  }

  // The page's files go gzipped to a browser that takes it.
  const packed = await within('fetching the engine gzipped', new Promise((ok, fail) => {
    get({ host: '127.0.0.1', port: server.address().port, path: '/qkd_engine.wasm', headers: { 'Accept-Encoding': 'gzip' } },
        (res) => {
          const parts = [];
          res.on('data', (d) => parts.push(d));
          res.on('end', () => ok({ headers: res.headers, body: Buffer.concat(parts) }));
        }).on('error', fail);
  }));
  check(`the server sends the engine gzipped (${packed.body.length} bytes)`, () => {
    const raw = readFileSync(join(site, 'qkd_engine.wasm'));
    assert.equal(packed.headers['content-encoding'], 'gzip');
    assert.equal(Number(packed.headers['x-decoded-length']), raw.length);
    assert.ok(gunzipSync(packed.body).equals(raw));
    assert.ok(packed.body.length < raw.length * 0.7);
  });

  check('the coding ran in a worker', () => assert.ok(page.workers().length >= 1));
  const foreign = requests.filter((r) => !r.startsWith('GET ' + url) && !/^GET (blob|data):/.test(r));
  check('nothing left the page but its own files', () => assert.deepEqual(foreign, []));

  // A long file, in a tab of its own: coded to the tool's bytes in pieces, so
  // that the renderer's memory stays within a bound however long the file.
  const context = await browser.createBrowserContext();
  const before = new Set(chromiumProcesses(browser).map((p) => p.pid));
  const tab = await within('opening a tab for the long file', context.newPage());
  tab.setDefaultTimeout(6 * STEP_MS);
  await within('loading the page for the long file', tab.goto(url, { waitUntil: 'load' }));
  await engineReady(tab);
  const started = Date.now();
  await within(`coding ${LONG_MINUTES} minutes of 44.1 kHz stereo`, (async () => {
    await (await tab.$('#file')).uploadFile(long);
    await tab.waitForFunction(() => document.body.dataset.done || document.body.dataset.error);
  })(), 6 * STEP_MS);
  const seconds = (Date.now() - started) / 1000;
  const longError = await tab.evaluate(() => document.body.dataset.error);
  const renderers = chromiumProcesses(browser).filter((p) => p.renderer && !before.has(p.pid));
  const all = chromiumProcesses(browser);
  const peak = Math.max(0, ...renderers.map((p) => p.peak));
  const resident = all.reduce((sum, p) => sum + p.now, 0);
  const longTicks = await tab.$eval('#tracks', (c) => c.dataset.ticks.split(' ').map((t) => t.split('@')));
  const longBytes = await tab.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch(document.getElementById('downloadQkd').href)).arrayBuffer());
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return btoa(text);
  });
  console.log(`note: ${LONG_MINUTES} min, ${(readFileSync(long).length / 2 ** 20).toFixed(0)} MB: coded in ${seconds.toFixed(1)} s; ` +
              `renderer peak ${peak.toFixed(0)} MB, all processes now ${resident.toFixed(0)} MB`);
  check(`a ${LONG_MINUTES}-minute 44.1 kHz stereo WAV: qkd encode's bytes, the renderer's peak ${peak.toFixed(0)} MB ` +
        `within ${LONG_RENDERER_MB} MB, time labels ${longTicks.map((t) => t[0]).join(' ')}`, () => {
    assert.equal(longError, undefined);
    sameBytes(Buffer.from(longBytes, 'base64'), longQkd);
    assert.ok(renderers.length >= 1, 'no renderer of its own');
    assert.ok(peak <= LONG_RENDERER_MB, 'renderer peak ' + peak + ' MB');
    assert.ok(longTicks.length >= 3 && longTicks.length <= 16 && spaced(longTicks), JSON.stringify(longTicks));
  });
  await tab.click('#zoomIn');
  for (let k = 0; k < 6; ++k) await tab.click('#zoomIn');
  await tab.evaluate(() => {
    const s = document.getElementById('scroll');
    s.value = '500';
    s.dispatchEvent(new Event('input'));
  });
  await within('the long file\'s detail drawn', tab.waitForFunction(() =>
    /levels from/.test(document.getElementById('decodedSpecText').textContent) &&
    document.getElementById('decodedSpecText').textContent.includes(document.getElementById('viewText').textContent.split(' – ')[0])));
  const detail = await tab.evaluate(() => [document.getElementById('viewText').textContent,
                                           document.getElementById('decodedSpecText').textContent]);
  check(`the long file zoomed in and scrolled half way: ${detail[0]}`, () => {
    const [from, to] = detail[0].split(/ – | of /).map((t) => t.split(':').reduce((a, v) => 60 * a + Number(v), 0));
    assert.ok(to - from < LONG_MINUTES * 60 / 64 && Math.abs(from / (LONG_MINUTES * 60) - 0.5) < 0.02, detail[0]);
  });
  await context.close();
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
