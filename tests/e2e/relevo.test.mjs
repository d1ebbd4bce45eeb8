// The real agent against a fake relay on loopback: it polls with its identity, its summary and its
// tools, runs the commands the relay hands out and posts their results back; the panel shows the
// calls and switching the relay off there stops the polls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startAgent, waitFor } from './agente.mjs';
import { startRelay } from '../fakes/relay_falso.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('relay', () => {
  const serverKey = 'clave-del-agente-' + process.pid;
  let agent;
  let relay;
  let token;
  let folder;

  const state = async () => {
    const r = await fetch(agent.base() + '/panel/state', { headers: { 'X-Panel-Token': token } });
    assert.equal(r.status, 200);
    return r.json();
  };
  const save = async (fields) => {
    const r = await fetch(agent.base() + '/panel/save', {
      method: 'POST',
      headers: { 'X-Panel-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ device_name: 'pc-relevo', server_url: relay.url, server_key: serverKey, ...fields }),
    });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).ok, true);
  };
  const resultFor = (id) => waitFor(() => relay.results.find((r) => JSON.stringify(r.id) === JSON.stringify(id)),
    'el resultado de la orden ' + JSON.stringify(id));

  before(async () => {
    relay = await startRelay({ key: serverKey });
    agent = await startAgent();
    // The same home and port again, now with the relay switched on and the agent key as an older
    // file writes it: in the clear.
    await agent.kill();
    fs.writeFileSync(agent.cfgFile, JSON.stringify({
      device_id: 'relevo-e2e', device_name: 'pc-relevo', port: agent.port, local_key: agent.localKey,
      remote_enabled: true, server_url: relay.url, server_key: serverKey,
    }), { mode: 0o600 });
    await agent.start();
    folder = fs.mkdtempSync(path.join(agent.home, 'carpeta-'));
    fs.writeFileSync(path.join(folder, 'nota-del-relevo.txt'), 'hola');
  });
  after(async () => {
    if (agent) await agent.stop();
    if (relay) await relay.close();
  });

  test('the agent key is written back protected and read back after a restart', async () => {
    const c = agent.readCfg();
    assert.equal(c.server_key, '');
    assert.match(c.server_key_protected, /^[0-9a-f]+$/);
    assert.ok(!fs.readFileSync(agent.cfgFile, 'utf8').includes(serverKey), 'the key is nowhere in the clear');
    assert.equal(c.remote_enabled, true);
    assert.equal(c.server_url, relay.url);
    // From here on only the protected form is there: the relay checks the key of every request.
    await agent.kill();
    relay.polls.length = 0;
    await agent.start();
    const page = await (await fetch(agent.base() + '/')).text();
    token = page.match(/const TOKEN = "([0-9a-f]{32})";/)[1];
  });

  test('the first poll carries the identity, the summary and the tool list', async () => {
    await waitFor(() => relay.polls.length >= 2, 'dos sondeos');
    assert.deepEqual(relay.problems, []);
    const first = relay.polls[0];
    assert.equal(first.device_id, 'relevo-e2e');
    assert.equal(first.name, 'pc-relevo');
    assert.equal(first.info.version, '2.9.3');
    if (process.env.DISPLAY) assert.ok(first.info.pantalla[0] > 0 && first.info.pantalla[1] > 0, 'the screen size');
    const names = first.tools.map((t) => t.name);
    assert.ok(names.includes('listar_carpeta') && names.includes('info_pantalla'), names.join(','));
    assert.equal(new Set(names).size, names.length, 'each tool once');
    // The list went with the first poll only; later polls keep the summary.
    assert.ok(!('tools' in relay.polls[1]));
    assert.deepEqual(Object.keys(relay.polls[1].info).sort(), ['equipo', 'pantalla', 'red', 'usuario', 'version']);
    const s = await state();
    assert.equal(s.remoto, 'conectado');
    assert.match(s.ultimo_contacto, /^\d\d:\d\d:\d\d$/);
  });

  test('queued commands run on the agent and their results come back with their ids', async () => {
    relay.queue(
      { id: 17, tool: 'listar_carpeta', args: { ruta: folder }, origin: 'web' },
      { id: 'orden-b', tool: 'info_pantalla', args: {}, origin: 'móvil de Ana' },
      { tool: 'herramienta_que_no_existe' },
      { id: 3, tool: 'listar_carpeta', args: { ruta: folder, limite: 1 } },
      'no es una orden',
    );
    const listed = await resultFor(17);
    assert.equal(listed.device_id, 'relevo-e2e');
    assert.ok(!('isError' in listed.result), JSON.stringify(listed.result));
    assert.equal(listed.result.content[0].type, 'text');
    assert.match(listed.result.content[0].text, /nota-del-relevo\.txt/);

    const screen = await resultFor('orden-b');
    assert.equal(screen.result.content[0].type, 'text');
    if (process.env.DISPLAY) assert.ok(!('isError' in screen.result), JSON.stringify(screen.result));

    // No id: answered with null, and the unknown name gives callTool's own error.
    const unknown = await resultFor(null);
    assert.equal(unknown.result.isError, true);
    assert.equal(unknown.result.content[0].text, 'Herramienta desconocida: herramienta_que_no_existe');

    // Without an origin the call runs as plain "remoto".
    assert.ok(!('isError' in (await resultFor(3)).result));

    // The item that is not an object got nothing: four results, no more.
    await sleep(300);
    assert.equal(relay.results.length, 4);
    assert.deepEqual(relay.problems, []);

    // The panel's activity shows each call under its relay origin.
    const log = (await state()).log;
    const entry = (origen, tool) => log.find((e) => e.origen === origen && e.accion.startsWith(tool + ' '));
    const l = entry('remoto web', 'listar_carpeta');
    assert.ok(entry('remoto', 'listar_carpeta')?.accion.includes('"limite":1'), JSON.stringify(log.slice(0, 6)));
    assert.ok(l, JSON.stringify(log.slice(0, 6)));
    assert.equal(l.ok, true);
    assert.ok(l.accion.includes('nota') || l.accion.includes(path.basename(folder)), l.accion);
    assert.ok(entry('remoto móvil de Ana', 'info_pantalla'), JSON.stringify(log.slice(0, 6)));
    // An unregistered name writes no log line.
    assert.ok(!log.some((e) => e.accion.startsWith('herramienta_que_no_existe')), JSON.stringify(log.slice(0, 6)));
  });

  test('a save sends the tool list again, and switching the relay off stops the polls', async () => {
    const before = relay.polls.length;
    await save({ remote_enabled: true, disabled: { pantalla: true } });
    const next = await waitFor(() => relay.polls.slice(before).find((p) => 'tools' in p), 'un sondeo con herramientas');
    const names = next.tools.map((t) => t.name);
    assert.ok(names.includes('listar_carpeta'));
    assert.ok(!names.includes('info_pantalla'), 'a switched-off category leaves the list');

    await save({ remote_enabled: false });
    await waitFor(async () => (await state()).remoto === 'desactivado', 'el estado desactivado');
    const seen = relay.polls.length;
    // Longer than the pause between empty polls: none follows.
    await sleep(1500);
    assert.equal(relay.polls.length, seen);
    assert.equal(agent.readCfg().remote_enabled, false);
    assert.deepEqual(relay.problems, []);
  });
});
