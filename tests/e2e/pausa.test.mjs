// The owner's real input against the running agent. Xvfb has only XTEST devices, whose input
// counts as injected; a nested Xephyr server inside the test display gives real ones: XTest input
// sent to the outer display over the Xephyr window reaches the inner display from its "Xephyr
// virtual mouse" and "Xephyr virtual keyboard". The agent runs on the inner display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { callAPI, repo, sleep, startAgent, waitFor } from './agente.mjs';

const xeco = process.env.VANTO_XECO || path.join(repo, 'build', 'tests', 'xeco');
const hasX = !!process.env.DISPLAY;

// Numbers of their own (the other files take theirs from 200 on).
function freeDisplay(from) {
  for (let n = from; n < from + 30; n++)
    if (!fs.existsSync('/tmp/.X11-unix/X' + n) && !fs.existsSync('/tmp/.X' + n + '-lock')) return ':' + n;
  throw new Error('no hay número de pantalla libre');
}

function run(cmd, args, env) {
  const proc = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: 'ignore', detached: true });
  const exit = new Promise((r) => proc.once('exit', r));
  return {
    async kill(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) {
        try { process.kill(-proc.pid, signal); } catch { proc.kill(signal); }
        await exit;
      }
    },
  };
}

// The outer display is one of this file's own (Xvfb with openbox): the owner's pointer and keys
// sent there must not reach the windows of the other whole-process files running meanwhile.
let outer = null;
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: outer } }).toString().trim();
const text = (r) => (r.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('');

// A tool run as the owner, through the panel's tool test with this run's panel token.
async function asOwner(agent, tool, args = {}) {
  const page = await (await fetch(agent.base() + '/')).text();
  const token = /const TOKEN = "([0-9a-f]+)"/.exec(page)[1];
  const r = await fetch(agent.base() + '/panel/test', {
    method: 'POST',
    headers: { 'X-Panel-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ tool, args }),
  });
  return r.json();
}

test('the owner\'s real mouse pauses AI calls and a double Esc stops them', { skip: !hasX && 'sin DISPLAY (hace falta Xvfb)', timeout: 90000 }, async () => {
  outer = freeDisplay(330);
  const xvfb = run('Xvfb', [outer, '-screen', '0', '1024x768x24', '-nolisten', 'tcp']);
  let wm = null;
  let xephyr = null;
  let agent = null;
  let eco = null;
  const saved = process.env.DISPLAY;
  try {
    await waitFor(() => fs.existsSync('/tmp/.X11-unix/X' + outer.slice(1)), 'Xvfb ' + outer);
    wm = run('openbox', [], { DISPLAY: outer });
    const inner = freeDisplay(360);
    xephyr = run('Xephyr', [inner, '-screen', '640x480', '-ac', '-noreset', '-title', 'anidado ' + inner], { DISPLAY: outer });
    await waitFor(() => {
      execFileSync('xdpyinfo', ['-display', inner], { stdio: 'ignore' });
      return true;
    }, 'Xephyr en ' + inner);
    const win = await waitFor(() => xdo('search', '--name', 'anidado ' + inner).split('\n')[0], 'la ventana de Xephyr');
    // The pointer of the outer display rests outside the nested window while the agent starts.
    xdo('mousemove', '0', '0');

    process.env.DISPLAY = inner;
    try {
      agent = await startAgent({ prefix: 'vtpausa-' });
    } finally {
      process.env.DISPLAY = saved;
    }

    // A window on the inner display that tells which keys it gets (shifted or not).
    eco = spawn(xeco, ['eco', '20', '20', '300', '200'], { env: { ...process.env, DISPLAY: inner }, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    eco.stdout.on('data', (d) => { out += d; });
    await waitFor(() => /listo/.test(out), 'la ventana de eco');

    // The agent's own XTest input on the inner display never pauses it.
    for (let i = 0; i < 3; i++) {
      const r = await callAPI(agent, 'mover_mouse', { x: 100 + i * 20, y: 100, coordenadas: 'pantalla' });
      assert.ok(!r.isError, text(r));
    }
    await sleep(300);
    let estado = text(await callAPI(agent, 'control_manual', {}));
    assert.match(estado, /nunca desde que arrancó\. La IA puede actuar\./);

    // The owner's mouse, over the nested window.
    xdo('mousemove', '--window', win, '200', '200');
    xdo('mousemove', '--window', win, '230', '210');
    await waitFor(async () => /usando el mouse/.test(text(await callAPI(agent, 'control_manual', {}))), 'la pausa por mouse');
    let r = await callAPI(agent, 'mover_mouse', { x: 50, y: 50, coordenadas: 'pantalla' });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'Velmiro está usando el mouse en este momento: pausa automática. Espera 3-5 segundos, mira la pantalla con vision_en_vivo y reintenta.');
    // Looking stays allowed.
    assert.ok(!(await callAPI(agent, 'posicion_mouse', {})).isError);
    // Three seconds after the last movement the AI may act again.
    await waitFor(async () => !(await callAPI(agent, 'mover_mouse', { x: 60, y: 60, coordenadas: 'pantalla' })).isError, 'el fin de la pausa', 8000);

    // The AI holds Shift down. No window manager runs on the inner display: keys go to the
    // window under the pointer.
    r = await callAPI(agent, 'mover_mouse', { x: 120, y: 100, coordenadas: 'pantalla' });
    assert.ok(!r.isError, text(r));
    r = await callAPI(agent, 'mantener_teclas', { teclas: 'shift', accion: 'bajar' });
    assert.ok(!r.isError, text(r));

    // Two Esc presses of the owner's keyboard, over the nested window.
    xdo('windowactivate', '--sync', win);
    await sleep(200);
    xdo('key', '--delay', '120', 'Escape', 'Escape');
    await waitFor(async () => /te detuvo con doble Esc/.test(text(await callAPI(agent, 'control_manual', {}))), 'el alto');
    r = await callAPI(agent, 'escribir_texto', { texto: 'a' });
    assert.equal(r.isError, true);
    assert.match(text(r), /^Velmiro te detuvo con doble Esc \(faltan (30|29|28) s\)\. No sigas con lo que hacías: mira la pantalla con vision_en_vivo y pregúntale antes de continuar\.$/);
    // An AI cannot end the stop; the owner can.
    r = await callAPI(agent, 'control_manual', { accion: 'reanudar' });
    assert.equal(r.isError, true);
    r = await asOwner(agent, 'control_manual', { accion: 'reanudar' });
    assert.match(text(r), /La IA puede actuar\./);

    // The held Shift came up with the stop: a typed key arrives unshifted.
    xdo('mousemove', '0', '0');
    r = await callAPI(agent, 'mover_mouse', { x: 120, y: 100, coordenadas: 'pantalla' });
    assert.ok(!r.isError, text(r));
    out = '';
    r = await callAPI(agent, 'presionar_teclas', { teclas: 'q' });
    assert.ok(!r.isError, text(r));
    await waitFor(() => /tecla /.test(out), 'la tecla en la ventana de eco');
    assert.match(out, /tecla q\n/);
  } finally {
    if (eco) eco.kill('SIGKILL');
    if (agent) await agent.stop();
    if (xephyr) await xephyr.kill();
    if (wm) await wm.kill('SIGKILL');
    await xvfb.kill();
  }
});
