// An AI drives the virtual desktop through the running agent: /mcp with the official client and
// /api/<tool> with plain POSTs. The target is xeco, a small X client that prints what it receives.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { callAPI, connectMCP, repo, startAgent, waitFor } from './agente.mjs';

const xecoBin = process.env.VANTO_XECO || path.join(repo, 'build', 'tests', 'xeco');
const skip = !process.env.DISPLAY ? 'sin DISPLAY (hace falta Xvfb)' : !existsSync(xecoBin) ? 'falta ' + xecoBin : false;

const SPANISH = 'Hola ñandú, ¿qué tal? €5';

// One xeco window; `lines` holds what it printed so far.
function openXeco(title, geom) {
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
function windows(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  const text = result.content[0].text;
  if (text === '') return [];
  const v = JSON.parse(text);
  return Array.isArray(v) ? v : [v];
}

// Width and height from a PNG's header, and the RGB pixel at (x, y) of its image data.
function decodePNG(buf) {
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

// Width and height from a JPEG's start-of-frame marker.
function jpegSize(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8);
  for (let off = 2; off + 9 < buf.length;) {
    const marker = buf.readUInt16BE(off);
    const len = buf.readUInt16BE(off + 2);
    if (marker >= 0xffc0 && marker <= 0xffcf && ![0xffc4, 0xffc8, 0xffcc].includes(marker))
      return { w: buf.readUInt16BE(off + 7), h: buf.readUInt16BE(off + 5) };
    off += 2 + len;
  }
  return assert.fail('JPEG sin cabecera de imagen');
}

const CAPTION = /^Captura (\d+)x(\d+) \(pantalla real (\d+)x(\d+), escala (\d+\.\d{4})\)\. Cursor en pantalla real: (-?\d+),(-?\d+)\. Usa coordenadas de ESTA imagen en clic\/mover_mouse\.$/;

describe('the desktop through /mcp and /api', { skip }, () => {
  let agent, mcp, main, other;
  const call = async (name, args = {}) => mcp.client.callTool({ name, arguments: args });

  before(async () => {
    agent = await startAgent();
    mcp = await connectMCP(agent, { Authorization: 'Bearer ' + agent.localKey });
    const tag = process.pid;
    // Apart from each other, so neither covers the other in a capture.
    main = await openXeco(`Eco de prueba ñandú ${tag}`, [40, 60, 400, 300]).ready();
    other = await openXeco(`Otra ventana ${tag}`, [700, 420, 300, 200]).ready();
  });

  after(async () => {
    for (const x of [main, other]) if (x && x.alive()) { x.proc.kill('SIGKILL'); await x.exit; }
    if (mcp) await mcp.client.close();
    if (agent) await agent.stop();
  });

  test('listar_ventanas (/api) shows both test windows with their process', async () => {
    const list = windows(await callAPI(agent, 'listar_ventanas'));
    for (const x of [main, other]) {
      const w = list.find((e) => e.MainWindowTitle === x.title);
      assert.ok(w, JSON.stringify(list));
      assert.deepEqual(Object.keys(w), ['Id', 'ProcessName', 'MainWindowTitle']);
      assert.equal(w.Id, x.proc.pid);
      assert.equal(w.ProcessName, 'xeco');
    }
  });

  test('ventana enfocar (/mcp) gives the keyboard to the window named by a piece of its title', async () => {
    let r = await call('ventana', { titulo: other.title, accion: 'enfocar' });
    assert.deepEqual(r.content, [{ type: 'text', text: 'Ventana: enfocar' }]);
    await other.wait(() => other.hasFocus(), 'el foco en la otra ventana');
    await main.wait(() => !main.hasFocus(), 'la ventana principal sin foco');
    r = await call('ventana', { titulo: 'prueba ñandú ' + process.pid });
    assert.deepEqual(r.content, [{ type: 'text', text: 'Ventana: enfocar' }]);
    await main.wait(() => main.hasFocus(), 'el foco en la ventana principal');
    assert.equal(other.hasFocus(), false);
  });

  let shot;
  test('captura_pantalla (/mcp, png) shows the red window where the desktop has it', async () => {
    const r = await call('captura_pantalla', { ancho_max: 640, formato: 'png' });
    assert.equal(r.isError, undefined, JSON.stringify(r.content?.[1] ?? r));
    assert.equal(r.content.length, 2);
    const [img, caption] = r.content;
    assert.equal(img.type, 'image');
    assert.equal(img.mimeType, 'image/png');
    assert.equal(Buffer.from(img.data, 'base64').toString('base64'), img.data, 'standard padded base64');
    const m = caption.text.match(CAPTION);
    assert.ok(m, caption.text);
    const [w, h, realW, realH] = m.slice(1, 5).map(Number);
    const scale = Number(m[5]);
    assert.equal(w, 640);
    assert.equal(scale.toFixed(4), (640 / realW).toFixed(4));
    assert.ok(Math.abs(h - realH * scale) <= 1, caption.text);
    const png = decodePNG(Buffer.from(img.data, 'base64'));
    assert.deepEqual([png.w, png.h], [w, h]);
    // The middle of the window, in this image's coordinates, is the window's own red.
    const { rx, ry, w: ww, h: wh } = main.pos;
    const [r0, g0, b0] = png.at(Math.floor((rx + ww / 2) * scale), Math.floor((ry + wh / 2) * scale));
    assert.ok(r0 > 200 && g0 < 60 && b0 < 60, `pixel ${[r0, g0, b0]}`);
    shot = { scale, realW, realH };
  });

  test('captura_pantalla (/api, jpeg) answers a JPEG of the size its text gives', async () => {
    const r = await callAPI(agent, 'captura_pantalla', { ancho_max: 800 });
    assert.equal(r.isError, undefined);
    const [img, caption] = r.content;
    assert.equal(img.mimeType, 'image/jpeg');
    const m = caption.text.match(CAPTION);
    assert.ok(m, caption.text);
    assert.deepEqual(jpegSize(Buffer.from(img.data, 'base64')), { w: Number(m[1]), h: Number(m[2]) });
    assert.equal(Number(m[1]), 800);
  });

  test('clic (/api) at a point of the last capture lands on the matching pixel of the window', async () => {
    // The last capture was the JPEG at 800 wide; the click uses its coordinates.
    const scale = 800 / shot.realW;
    const { rx, ry } = main.pos;
    const cx = Math.round((rx + 123) * scale), cy = Math.round((ry + 77) * scale);
    const before = main.lines.length;
    const r = await callAPI(agent, 'clic', { x: cx, y: cy });
    const m = r.content[0].text.match(/^Clic izquierdo x1 en (\d+),(\d+)$/);
    assert.ok(m, r.content[0].text);
    const [sx, sy] = [Number(m[1]), Number(m[2])];
    assert.ok(Math.abs(sx - cx / scale) <= 1 && Math.abs(sy - cy / scale) <= 1, `${sx},${sy} for ${cx},${cy}`);
    const got = await main.wait(() => main.lines.slice(before).find((s) => s.startsWith('clic ')), 'el clic en xeco');
    assert.equal(got, `clic 1 ${sx - rx} ${sy - ry}`);
  });

  test('escribir_texto (/mcp) types Spanish text that arrives intact', async () => {
    await main.wait(() => main.hasFocus(), 'el foco en la ventana principal');
    const r = await call('escribir_texto', { texto: SPANISH });
    assert.match(r.content[0].text, new RegExp(`^Tecleados ${[...SPANISH].length} caracteres en \\d+\\.\\d s\\.$`));
    const got = await main.wait(() => main.typed().length >= SPANISH.length && main.typed(), 'el texto en xeco');
    assert.equal(got, SPANISH);
  });

  test('escribir_texto modo pegar (/api) pastes it and gives the clipboard back', async () => {
    let r = await callAPI(agent, 'portapapeles_escribir', { texto: 'lo que había copiado' });
    assert.deepEqual(r, { content: [{ type: 'text', text: 'Copiado al portapapeles' }] });
    r = await callAPI(agent, 'escribir_texto', { texto: SPANISH, modo: 'pegar' });
    const n = [...SPANISH].length;
    assert.match(r.content[0].text, new RegExp(`^Pegados ${n} caracteres en \\d+\\.\\d s \\(el portapapeles de Velmiro quedó como estaba\\)\\. `));
    const got = await main.wait(() => main.lines.find((s) => s.startsWith('pegado ')), 'el pegado en xeco');
    assert.equal(main.unescape(got.slice(7)), SPANISH);
    r = await call('portapapeles_leer');
    assert.deepEqual(r.content, [{ type: 'text', text: 'lo que había copiado' }]);
  });

  test('ventana cerrar (/mcp) closes the window: the program ends and leaves the list', async () => {
    const r = await call('ventana', { titulo: main.title, accion: 'cerrar' });
    assert.deepEqual(r.content, [{ type: 'text', text: 'Ventana: cerrar' }]);
    assert.deepEqual(await main.exit, { code: 0, signal: null });
    assert.equal(main.lines.at(-1), 'cerrar');
    await waitFor(async () => !windows(await call('listar_ventanas')).some((w) => w.MainWindowTitle === main.title),
      'la ventana fuera de la lista');
  });

  test('cerrar_app (/api) ends the other test program by its id', async () => {
    const pid = other.proc.pid;
    const r = await callAPI(agent, 'cerrar_app', { pid });
    assert.deepEqual(r, { content: [{ type: 'text', text: `CORRECTO: se terminó el proceso "xeco" con PID ${pid}.` }] });
    const end = await other.exit;
    assert.equal(end.signal, 'SIGKILL');
    const again = await callAPI(agent, 'cerrar_app', { pid });
    assert.deepEqual(again.content, [{ type: 'text', text: `ERROR: no se encontró el proceso con PID ${pid}.` }]);
  });
});
