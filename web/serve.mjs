// A static file server for the built page, on the loopback address only.
// As a program: node web/serve.mjs [FOLDER] [PORT] (default build-web/site, 8000).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.wav': 'audio/wav', '.png': 'image/png', '.svg': 'image/svg+xml',
  '': 'text/plain; charset=utf-8',
};
// Sent gzipped to a client that takes it: the page's code and the engine shrink
// to about two fifths; audio and images hardly do.
const COMPRESSED = new Set(['.html', '.js', '.css', '.wasm', '.svg', '']);

// Resolves with the listening server; port 0 picks a free one.
export function serve(folder, port = 0) {
  const root = resolve(folder);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    const file = normalize(join(root, path.endsWith('/') ? path + 'index.html' : path));
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers = { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (!COMPRESSED.has(extname(file))) return res.writeHead(200, headers).end(body);
      headers.Vary = 'Accept-Encoding';
      if (!/\bgzip\b/.test(req.headers['accept-encoding'] || '')) return res.writeHead(200, headers).end(body);
      // The length before compression, from which the page tells how far the engine has loaded.
      const packed = gzipSync(body, { level: 9 });
      res.writeHead(200, { ...headers, 'Content-Encoding': 'gzip', 'Content-Length': packed.length,
                           'X-Decoded-Length': body.length });
      res.end(packed);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', () => ok(server));
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = fileURLToPath(new URL('.', import.meta.url));
  const folder = process.argv[2] || join(here, '..', 'build-web', 'site');
  const server = await serve(folder, Number(process.argv[3] || 8000));
  console.log(`serving ${folder} at http://127.0.0.1:${server.address().port}/ (Ctrl-C stops)`);
}
