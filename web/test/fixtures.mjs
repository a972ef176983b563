// Fixtures the browser test and the long-file measurement share: WAV files
// and the memory of Chromium's processes.
import { closeSync, openSync, readdirSync, readFileSync, writeSync } from 'node:fs';

// A WAV of interleaved samples (full scale 32767, any channel count) as 8-,
// 16-, 24- or 32-bit PCM, 32-bit float or 8-bit A-law (law 6) or mu-law (law
// 7); extra chunks go between "fmt " and "data".
export function wav(samples, rate, { channels = 1, bits = 16, float = false, law = 0, extra = Buffer.alloc(0) } = {}) {
  if (law) bits = 8;
  const width = bits / 8;
  const data = Buffer.alloc(samples.length * width);
  samples.forEach((s, i) => {
    // Low bits below the 16 of the signal, so that wider formats carry more than it.
    const fine = (i * 7919) % 256;
    // Every byte is some companded code: the high byte will do.
    if (law) data.writeUInt8((s >> 8) & 0xff, i);
    else if (float) data.writeFloatLE((s + fine / 256) / 32768, 4 * i);
    else if (bits === 8) data.writeUInt8((s >> 8) + 128, i);
    else if (bits === 16) data.writeInt16LE(s, 2 * i);
    else if (bits === 24) data.writeIntLE(s * 256 + fine, 3 * i, 3);
    else data.writeInt32LE(s * 65536 + fine * 257, 4 * i);
  });
  const fmt = Buffer.alloc(24);
  fmt.write('fmt ', 0); fmt.writeUInt32LE(16, 4); fmt.writeUInt16LE(law || (float ? 3 : 1), 8); fmt.writeUInt16LE(channels, 10);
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
export function speechLike(count) {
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

// Minutes of 44.1 kHz stereo 16-bit written a stretch at a time, the same ten
// seconds over, so that no long array is held.
export function writeLongWav(path, minutes) {
  const rate = 44100, frames = Math.round(minutes * 60 * rate);
  const tenSeconds = speechLike(10 * rate);
  const stretch = Buffer.alloc(tenSeconds.length * 4);
  tenSeconds.forEach((x, i) => { stretch.writeInt16LE(x, 4 * i); stretch.writeInt16LE(x >> 1, 4 * i + 2); });
  const head = wav([], rate, { channels: 2 });
  head.writeUInt32LE(36 + frames * 4, 4);
  head.writeUInt32LE(frames * 4, 40);
  const fd = openSync(path, 'w');
  writeSync(fd, head);
  for (let left = frames; left > 0; left -= tenSeconds.length) {
    writeSync(fd, stretch, 0, Math.min(left, tenSeconds.length) * 4);
  }
  closeSync(fd);
}

// Each process of a launched browser (itself and its descendants): its peak
// and present resident memory in MB, and whether it is a renderer.
export function chromiumProcesses(browser) {
  const root = browser.process().pid;
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const ours = (pid) => pid === root || (parent.has(pid) && pid !== parent.get(pid) && ours(parent.get(pid)));
  const out = [];
  for (const pid of parent.keys()) {
    if (!ours(pid)) continue;
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const kb = (key) => Number((status.match(new RegExp(key + ':\\s+(\\d+)')) || [0, 0])[1]);
      out.push({ pid, peak: kb('VmHWM') / 1024, now: kb('VmRSS') / 1024,
                 renderer: readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer') });
    } catch { /* gone */ }
  }
  return out;
}
