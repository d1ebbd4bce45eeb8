// An AI watches, zooms and bursts through /mcp of the running agent with the official client: a
// window that shows up during ver_video comes back boxed, a click after a zoom for clicking lands
// on the zoomed point, and a burst types into a window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connectMCP, startAgent } from './agente.mjs';
import { openXeco, skipDesktop as skip } from './escritorio_helpers.mjs';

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
