// An AI drives the virtual desktop through the running agent: /mcp with the official client and
// /api/<tool> with plain POSTs. The target is xeco, a small X client that prints what it receives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callAPI, connectMCP, startAgent, waitFor } from './agente.mjs';
import { decodePNG, openXeco, skipDesktop as skip, windows } from './escritorio_helpers.mjs';
import { suiteMarcas } from './marcas_suite.mjs';

const SPANISH = 'Hola ñandú, ¿qué tal? €5';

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

  test('escribir_texto: /mcp waits while the /api client holds the window; /api types Spanish text intact', async () => {
    await main.wait(() => main.hasFocus(), 'el foco en la ventana principal');
    // One AI per front application: the click through /api took xeco for that client.
    let r = await call('escribir_texto', { texto: SPANISH });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^La app xeco la está usando otra IA \(local API \[.*\]\)\. Espera a que termine /);
    assert.equal(main.typed(), '');
    r = await callAPI(agent, 'escribir_texto', { texto: SPANISH });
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

// Remote mode through the running agent: a remoto.json changed outside the agent (its signature no
// longer holds) turns the block on, and an AI on /mcp then meets the block with its lists. In this
// file, after the suite above: a new window takes the focus, so desktop suites run one at a time.
const CARPETA = 'Esa carpeta está bloqueada por Velmiro para las IAs. Solo él la desbloquea.';
const APP = 'Esa app está bloqueada por Velmiro para las IAs. Solo él la desbloquea.';
const COMANDOS =
  'Con el bloqueo de apps encendido las IAs no pueden correr comandos (así nadie le da la vuelta al bloqueo). ' +
  'Velmiro puede permitirlo con su PIN en el panel.';

describe('remote mode on /mcp after an outside change of remoto.json', { skip }, () => {
  let agent, mcp, win, file, written;
  const call = async (name, args = {}) => mcp.client.callTool({ name, arguments: args });
  const refusal = (r) => (r.isError ? r.content[0].text : '');

  before(async () => {
    agent = await startAgent({ prefix: 'vtremoto-' });
    const privado = path.join(agent.home, 'Privado');
    fs.mkdirSync(privado);
    fs.writeFileSync(path.join(privado, 'secreto.txt'), 'no');
    // The block switched off and commands allowed, in a file no agent signed.
    file = path.join(agent.cfgDir, 'remoto.json');
    written = JSON.stringify({
      activo: false, privacidad: false, bloqueo: false, apps: ['xeco'], rutas: [privado], panico: false,
      panico_desde: '0001-01-01T00:00:00Z', hasta: '0001-01-01T00:00:00Z', firma: '0'.repeat(64), comandos_libres: true,
    }, null, 2);
    fs.writeFileSync(file, written, { mode: 0o600 });
    fs.writeFileSync(path.join(agent.cfgDir, 'remoto.key'), 'una llave que no es de este usuario', { mode: 0o600 });
    await agent.restart();
    mcp = await connectMCP(agent, { Authorization: 'Bearer ' + agent.localKey });
    win = await openXeco(`Eco bloqueado ${process.pid}`, [60, 80, 320, 240]).ready();
  });

  after(async () => {
    if (win && win.alive()) { win.proc.kill('SIGKILL'); await win.exit; }
    if (mcp) await mcp.client.close();
    if (agent) await agent.stop();
  });

  test('the blocked folder and app are refused with their texts, and commands are off', async () => {
    assert.equal(refusal(await call('leer_archivo', { ruta: path.join(agent.home, 'Privado', 'secreto.txt') })), CARPETA);
    assert.equal(refusal(await call('leer_archivo', { ruta: '~/Privado/secreto.txt' })), CARPETA);
    assert.equal(refusal(await call('abrir', { objetivo: 'xeco' })), APP);
    assert.equal(refusal(await call('ejecutar_comando', { comando: 'echo hola' })), COMANDOS);
    const ok = await call('listar_carpeta', { ruta: agent.home });
    assert.equal(ok.isError, undefined, JSON.stringify(ok));
  });

  test('the capture covers the blocked window in dark grey', async () => {
    const r = await call('captura_pantalla', { ancho_max: 4000, formato: 'png' });
    assert.equal(r.isError, undefined, JSON.stringify(r.content?.[1] ?? r));
    const png = decodePNG(Buffer.from(r.content[0].data, 'base64'));
    const { rx, ry, w, h } = win.pos;
    assert.deepEqual(png.at(rx + Math.floor(w / 2), ry + Math.floor(h / 2)), [18, 18, 18]);
    assert.deepEqual(png.at(rx + 2, ry + 2), [18, 18, 18]);
  });

  test('the window list of the AI leaves the blocked window out', async () => {
    const list = windows(await call('listar_ventanas'));
    assert.equal(list.find((e) => e.MainWindowTitle === win.title), undefined, JSON.stringify(list));
  });

  test('the changed file is kept as it was until the owner changes something', async () => {
    assert.equal(fs.readFileSync(file, 'utf8'), written);
    assert.ok(fs.existsSync(path.join(agent.cfgDir, 'remoto.key.danado')));
  });
});

// The fast capture, the zoom and the burst through /mcp: an AI watches a window show up in
// ver_video's boxed frames, clicks at a zoomed detail and types through a burst. In this file, after
// the suites above, because its windows take the focus.
describe('fast capture, zoom and burst through /mcp', { skip }, () => {
  let agent, mcp;
  const abiertas = [];
  const call = async (name, args = {}) => mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  before(async () => {
    agent = await startAgent();
    mcp = await connectMCP(agent, { Authorization: 'Bearer ' + agent.localKey });
  });

  after(async () => {
    for (const x of abiertas) if (x.alive()) { x.proc.kill('SIGKILL'); await x.exit; }
    if (mcp) await mcp.client.close();
    if (agent) await agent.stop();
  });

  test('ver_video boxes a window that shows up while it records', async () => {
    // Other files' windows come and go meanwhile (node runs the files side by side): all 8 images, and
    // a window large enough to be among the largest changes.
    const grabando = call('ver_video', { segundos: 3, fps: 5, ancho: 1600, max_cuadros: 8 });
    await sleep(1000);
    const x = await openXeco(`Aparece ${process.pid}`, [420, 200, 560, 400]).ready();
    abiertas.push(x);
    const r = await grabando;
    assert.equal(r.isError, undefined, JSON.stringify(r.content.at(-1)));
    const text = r.content.at(-1).text;
    assert.match(text, /^Video de 3\.0 s a 5 cuadros\/s: \d+ momentos con cambios\.\n/);
    const zonas = [...text.matchAll(/cambió [\d.]+% en zona x=(\d+) y=(\d+) ancho=(\d+) alto=(\d+) \(recuadro rojo\)/g)]
      .map((m) => m.slice(1).map(Number));
    const { rx, ry, w, h } = x.pos;
    assert.ok(zonas.some(([zx, zy, zw, zh]) => zx <= rx && zy <= ry && zx + zw >= rx + w && zy + zh >= ry + h), text);
    assert.ok(r.content.slice(0, -1).every((c) => c.type === 'image' && c.mimeType === 'image/jpeg'));
  });

  test('ver_detalle with usar_para_clic makes the next click use the zoomed image', async () => {
    const x = await openXeco(`Zoom ${process.pid}`, [120, 120, 300, 200]).ready();
    abiertas.push(x);
    const { rx, ry } = x.pos;
    const z = await call('ver_detalle', { x: rx, y: ry, ancho: 100, alto: 80, usar_para_clic: true, coordenadas: 'pantalla' });
    assert.equal(z.isError, undefined, JSON.stringify(z.content.at(-1)));
    assert.equal(z.content[0].mimeType, 'image/png');
    assert.equal(z.content[1].text, `Zoom 4.0x de la zona real x=${rx} y=${ry} 100x80 (imagen 400x320). ` +
      'El siguiente clic/mover_mouse usa coordenadas de ESTA imagen ampliada (hasta que vuelvas a usar vision_en_vivo o captura_pantalla).');
    // Through a burst, like every input of this file: the app claim of the exclusivity gate belongs
    // to the burst's origin, so a plain clic of the same AI would be a second claimant of xeco.
    const c = await call('rafaga', { acciones: [{ accion: 'clic', x: 200, y: 160 }], ver_al_final: false });
    assert.equal(c.isError, undefined, JSON.stringify(c));
    await x.wait((e) => e.lines.includes('clic 1 50 40'), 'el clic en el punto ampliado');
  });

  test('rafaga clicks and types into a window and shows how the screen ended', async () => {
    const x = await openXeco(`Rafaga ${process.pid}`, [300, 400, 400, 200]).ready();
    abiertas.push(x);
    const { rx, ry } = x.pos;
    const r = await call('rafaga', {
      acciones: [
        { accion: 'clic', x: rx + 30, y: ry + 30, coordenadas: 'pantalla' },
        { accion: 'escribir', texto: 'Hola ñandú' },
        { accion: 'esperar', ms: 50 },
      ],
    });
    assert.equal(r.isError, undefined, JSON.stringify(r.content.at(-1)));
    assert.equal(r.content.length, 2);
    assert.equal(r.content[0].mimeType, 'image/jpeg');
    assert.match(r.content[1].text, /^Ráfaga: 3 de 3 acciones en \d+\.\d s\.\n1\. clic ✓ .*\n2\. escribir ✓ .*\n3\. esperar 50 ms ✓\nAsí quedó la pantalla \(imagen \d+x\d+;/);
    await x.wait((e) => e.typed().includes('Hola ñandú'), 'el texto en la ventana');
    assert.ok(x.lines.includes('clic 1 30 30'), x.lines.join('\n'));
  });
});

// The AIs' marks on the screen, after the suites above (their windows take the focus).
suiteMarcas();
