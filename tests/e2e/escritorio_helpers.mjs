// The desktop side of the whole-process tests: xeco windows, window lists and PNG pixels.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { repo, waitFor } from './agente.mjs';

export const xecoBin = process.env.VANTO_XECO || path.join(repo, 'build', 'tests', 'xeco');
export const skipDesktop = !process.env.DISPLAY ? 'sin DISPLAY (hace falta Xvfb)' : !existsSync(xecoBin) ? 'falta ' + xecoBin : false;

// One xeco window; `lines` holds what it printed so far.
export function openXeco(title, geom) {
  const proc = spawn(xecoBin, [title, ...geom.map(String)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const x = { proc, title, lines: [], stderr: '', pos: null };
  let rest = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => {
    rest += d;
    const parts = rest.split('\n');
    rest = parts.pop();
    x.lines.push(...parts);
  });
  proc.stderr.on('data', (d) => { x.stderr += d; });
  x.exit = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
  x.alive = () => proc.exitCode === null && proc.signalCode === null;
  x.wait = (pred, what, ms) => waitFor(() => {
    if (!x.alive() && !pred(x)) throw new Error('xeco terminó: ' + x.stderr);
    return pred(x);
  }, what, ms);
  x.ready = async () => {
    const l = await x.wait((e) => e.lines.find((s) => s.startsWith('listo ')), title + ' en pantalla');
    const [rx, ry, w, h] = l.split(' ').slice(1).map(Number);
    x.pos = { rx, ry, w, h };
    return x;
  };
  // Whether the last focus change the window saw gave it the focus.
  x.hasFocus = () => x.lines.filter((s) => s === 'foco' || s === 'sin foco').at(-1) === 'foco';
  x.unescape = (s) => s.replace(/\\(.)/g, (_, c) => ({ n: '\n', r: '\r', t: '\t' })[c] ?? c);
  x.typed = () => x.lines.filter((s) => s.startsWith('tecla ')).map((s) => x.unescape(s.slice(6))).join('');
  return x;
}

// The window list answers one record as an object and several as a list.
export function windows(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  const text = result.content[0].text;
  if (text === '') return [];
  const v = JSON.parse(text);
  return Array.isArray(v) ? v : [v];
}

// Width and height from a PNG's header, and the RGB pixel at (x, y) of its image data.
export function decodePNG(buf) {
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  let off = 8, w = 0, h = 0, depth = 0, type = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const kind = buf.toString('latin1', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (kind === 'IHDR') [w, h, depth, type] = [data.readUInt32BE(0), data.readUInt32BE(4), data[8], data[9]];
    if (kind === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  assert.equal(depth, 8);
  const bpp = type === 6 ? 4 : type === 2 ? 3 : assert.fail('colour type ' + type);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = w * bpp;
  const px = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const v = raw[y * (stride + 1) + 1 + i];
      const a = i >= bpp ? px[y * stride + i - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? px[(y - 1) * stride + i - bpp] : 0;
      let p;
      if (f === 0) p = 0;
      else if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else { const q = a + b - c; const pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c); p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      px[y * stride + i] = (v + p) & 255;
    }
  }
  return { w, h, at: (x, y) => [...px.subarray(y * stride + x * bpp, y * stride + x * bpp + 3)] };
}

