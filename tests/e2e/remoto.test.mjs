// Remote mode through the running agent: a remoto.json changed outside the agent (its signature no
// longer holds) turns the block on, and an AI on /mcp then meets the block with its lists.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectMCP, startAgent } from './agente.mjs';
import { decodePNG, openXeco, skipDesktop as skip, windows } from './escritorio_helpers.mjs';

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
