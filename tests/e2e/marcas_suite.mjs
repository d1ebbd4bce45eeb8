// An AI marks the owner's screen through /mcp of the running agent with the official client:
// drawings that a capture sees and a click goes through, pointing at a named control of a GTK
// window, a notice written on the screen, the device map, and the activity sign while it works.
// Its windows take the focus and its click moves the pointer: escritorio.test.mjs runs it after
// its own suites, so that no other desktop suite runs meanwhile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectMCP, repo, startAgent, waitFor } from './agente.mjs';
import { decodePNG, openXeco, skipDesktop as skip } from './escritorio_helpers.mjs';

const text = (r) => (r.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('');
const near = (p, q, tol = 40) => p.every((v, i) => Math.abs(v - q[i]) <= tol);
const GREEN = [0, 255, 0];

export const suiteMarcas = () => describe('on-screen marks through /mcp', { skip }, () => {
  let agent, mcp, eco, gtk;
  const gtkTitle = `Ventana para señalar ${process.pid}`;
  const call = async (name, args = {}) => mcp.client.callTool({ name, arguments: args });
  const shot = async () => {
    const r = await call('captura_pantalla', { ancho_max: 4000, formato: 'png' });
    return decodePNG(Buffer.from(r.content.find((c) => c.type === 'image').data, 'base64'));
  };

  before(async () => {
    agent = await startAgent({ prefix: 'vtmarcas-' });
    mcp = await connectMCP(agent, { Authorization: 'Bearer ' + agent.localKey }, 'claude');
    eco = await openXeco(`Eco bajo las marcas ${process.pid}`, [500, 300, 300, 240]).ready();
    // The marks in one colour of the owner's choice: pure green over the red test window.
    const r = await call('pantalla_avisos', { color: '#00ff00' });
    assert.equal(r.isError, undefined, text(r));
  });

  after(async () => {
    if (gtk) gtk.kill('SIGKILL');
    if (eco && eco.alive()) { eco.proc.kill('SIGKILL'); await eco.exit; }
    if (mcp) await mcp.client.close();
    if (agent) await agent.stop();
  });

  test('a circle that a capture sees and a click goes through', async () => {
    const { rx, ry, w, h } = eco.pos;
    const cx = rx + w / 2, cy = ry + h / 2;
    const r = await call('dibujar_en_pantalla', {
      formas: [{ tipo: 'círculo', x: cx - 60, y: cy - 40, ancho: 120, alto: 80 }],
      segundos: 20, coordenadas: 'pantalla',
    });
    assert.equal(text(r), 'Dibujé 1 forma(s) en la pantalla por 20 s. (Aparecen en ~1 s; también salen en las capturas.)');
    let png;
    await waitFor(async () => { png = await shot(); return near(png.at(cx - 60, cy), GREEN); }, 'el círculo en la captura');
    assert.ok(near(png.at(cx, cy), [255, 0, 0]), 'dentro del círculo, la ventana: ' + png.at(cx, cy));
    // A click on the drawn line reaches the window under it.
    const c = await call('clic', { x: cx - 60, y: cy, coordenadas: 'pantalla' });
    assert.equal(c.isError, undefined, text(c));
    await eco.wait((e) => e.lines.includes(`clic 1 ${cx - 60 - rx} ${cy - ry}`), 'el clic en la ventana de abajo');
    assert.equal(text(await call('dibujar_en_pantalla', { borrar: true })), 'Dibujos borrados.');
    await waitFor(async () => near((await shot()).at(cx - 60, cy), [255, 0, 0]), 'el dibujo borrado');
  });

  test('the activity sign shows at the top right while the AI works', async () => {
    const png = await shot();
    // Default theme: its background colour, 18 px from the right edge of the primary screen.
    await waitFor(async () => {
      await call('posicion_mouse');
      const p = await shot();
      return near(p.at(p.w - 18 - 20, 14 + 23), [12, 18, 32], 8);
    }, 'el letrero');
    assert.ok(png.w > 470);
  });

  test('a notice written at the top centre of the screen', async () => {
    const r = await call('notificar', { mensaje: 'Hola desde la IA', titulo: 'Aviso', segundos: 3 });
    assert.equal(text(r), 'Mensaje escrito en la pantalla de Velmiro por 3 s.');
    await waitFor(async () => {
      const p = await shot();
      let n = 0;
      for (let y = 90; y < 140; y++) for (let x = p.w / 2 - 250; x < p.w / 2 + 250; x += 2) n += near(p.at(x, y), GREEN) ? 1 : 0;
      return n > 50;
    }, 'el aviso en la captura');
    // Other files' windows share this desktop: the notice goes at once.
    await call('dibujar_en_pantalla', { borrar: true });
  });

  test('senalar points at a control found by its name', async (t) => {
    if (!process.env.DBUS_SESSION_BUS_ADDRESS && !process.env.AT_SPI_BUS_ADDRESS) return t.skip('sin bus de accesibilidad');
    gtk = spawn('/usr/bin/python3', [path.join(repo, 'tests/desktop/ventana_gtk.py'), gtkTitle], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    gtk.stdout.on('data', (d) => { out += d; });
    await waitFor(() => out.includes('lista'), 'la ventana GTK');
    let r;
    await waitFor(async () => {
      r = await call('senalar', { nombre: 'Aceptar', ventana: 'para señalar', texto: 'Toca aquí' });
      return !r.isError;
    }, 'senalar: ' + (r ? text(r) : ''));
    assert.match(text(r), new RegExp(`^Señalé «Aceptar» \\(Button\\) en la ventana «${gtkTitle}»\\. Toca aquí Dibujé 3 forma\\(s\\)`));
  });

  test('the device map of this machine', async () => {
    const e = JSON.parse(text(await call('mapa_dispositivo', { seccion: 'equipo' })));
    assert.equal(e.nombre, os.hostname());
    assert.ok(Array.isArray(e.pantallas) && e.pantallas.length > 0, JSON.stringify(e.pantallas));
    assert.ok(Array.isArray(e.unidades) && e.unidades[0].letra === '/');
    const a = JSON.parse(text(await call('mapa_dispositivo', { seccion: 'ajustes', buscar: 'wi-fi' })));
    assert.deepEqual(a.ajustes, [{ nombre: 'Wi-Fi', abrir: 'ms-settings:network-wifi' }]);
    const list = (await mcp.client.listTools()).tools.map((x) => x.name);
    assert.equal(list.at(-1), 'mapa_dispositivo');
  });
});
