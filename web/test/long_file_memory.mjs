// Codes one long WAV on each of the given built pages, each in a browser of
// its own, and prints the time, the renderer's peak resident memory, the sum
// of all the browser's processes' peaks and the longest main-thread task.
//
//   node web/test/long_file_memory.mjs [--minutes 15] [--work DIR] SITE...
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from '../serve.mjs';
import { chromiumProcesses, writeLongWav } from './fixtures.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf('--' + name);
  return i < 0 ? fallback : argv.splice(i, 2)[1];
};
const minutes = Number(option('minutes', 15));
const work = resolve(option('work', 'build/web-memory'));
const sites = argv.map((s) => resolve(s));
if (!sites.length) {
  console.error('usage: node web/test/long_file_memory.mjs [--minutes M] [--work DIR] SITE...');
  process.exit(2);
}
mkdirSync(work, { recursive: true });
const long = join(work, `long-${minutes}min.wav`);
writeLongWav(long, minutes);

for (const site of sites) {
  const server = await serve(site);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--mute-audio', '--no-first-run'],
    defaultViewport: { width: 1280, height: 800 }, protocolTimeout: 600_000,
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(600_000);
    await page.evaluateOnNewDocument(() => {
      window.longestTask = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.longestTask = Math.max(window.longestTask, e.duration);
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/`, { waitUntil: 'load' });
    // The engine in, however the page says so: a first file waits for it anyway.
    await new Promise((ok) => setTimeout(ok, 2000));
    const started = Date.now();
    await (await page.$('#file')).uploadFile(long);
    await page.waitForFunction(() => document.body.dataset.done || document.body.dataset.error, { polling: 200 });
    const seconds = (Date.now() - started) / 1000;
    const [error, longest] = await page.evaluate(() => [document.body.dataset.error || '', window.longestTask]);
    const all = chromiumProcesses(browser);
    const renderer = Math.max(0, ...all.filter((p) => p.renderer).map((p) => p.peak));
    const total = all.reduce((sum, p) => sum + p.peak, 0);
    console.log(`${site}: ${minutes} min 44.1 kHz stereo in ${seconds.toFixed(1)} s${error ? ' (error: ' + error + ')' : ''}; ` +
                `renderer peak ${renderer.toFixed(0)} MB, all processes' peaks ${total.toFixed(0)} MB, ` +
                `longest main-thread task ${longest.toFixed(0)} ms`);
  } finally {
    await browser.close();
    server.close();
  }
}
