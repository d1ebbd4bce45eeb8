// The black privacy screen on the running agent: the display shows black while an AI still
// captures the real desktop and clicks on it. (The panic locks the PC, so it is tested in-process
// with the lock's test seam, not here.)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { callAPI, sleep, startAgent, waitFor } from './agente.mjs';
import { decodePNG, openXeco, skipDesktop as skip } from './escritorio_helpers.mjs';

async function panelToken(agent) {
  const page = await (await fetch(agent.base() + '/')).text();
  const m = page.match(/[0-9a-f]{32}/);
  assert.ok(m, 'the panel page carries its token');
  return m[0];
}

// The display's own pixel (what a person in front of the monitor sees), through ImageMagick.
function pantallaEn(x, y) {
  const out = execFileSync('convert', [`x:root[1x1+${x}+${y}]`, '-depth', '8', 'txt:-'], { encoding: 'utf8' });
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return m.slice(1, 4).map(Number);
}

describe('privacy screen on the running agent', { skip }, () => {
  let agent, eco, token;
  const remoto = async (body) => {
    const r = await fetch(agent.base() + '/panel/remoto', {
      method: body ? 'POST' : 'GET',
      headers: { 'X-Panel-Token': token, 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
    });
    return r.json();
  };

  let servidores = [];
  before(async () => {
    // A desktop of this file's own: the black screen must not cover the other files' windows,
    // which run at the same time on the shared display. This process alone sees it (the agent
    // and xeco inherit it).
    let n = 300;
    while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
    servidores.push(spawn('Xvfb', [`:${n}`, '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '+extension', 'RANDR'], { stdio: 'ignore' }));
    await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 'el Xvfb propio');
    process.env.DISPLAY = `:${n}`;
    servidores.push(spawn('openbox', [], { stdio: 'ignore' }));
    await sleep(300);
    agent = await startAgent({ prefix: 'vtprivacidad-' });
    token = await panelToken(agent);
    eco = await openXeco(`Eco privado ${process.pid}`, [300, 200, 320, 240]).ready();
  });
  after(async () => {
    eco?.proc.kill();
    await agent?.stop();
    for (const p of servidores.reverse()) p.kill();
  });

  test('the display is black while the AI sees and clicks the real window', async () => {
    const r = await remoto({ accion: 'privacidad_on' });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal((await remoto()).privacidad, true);
    const cx = eco.pos.rx + eco.pos.w / 2, cy = eco.pos.ry + eco.pos.h / 2;
    assert.deepEqual(pantallaEn(cx, cy), [0, 0, 0]);
    const shot = await callAPI(agent, 'captura_pantalla', { ancho_max: 4000, formato: 'png' });
    assert.equal(shot.isError, undefined, JSON.stringify(shot.content?.[1] ?? shot));
    const png = decodePNG(Buffer.from(shot.content[0].data, 'base64'));
    const [r0, g0, b0] = png.at(Math.floor(cx), Math.floor(cy));
    assert.ok(r0 > 200 && g0 < 60 && b0 < 60, `pixel ${[r0, g0, b0]}`);
    const clic = await callAPI(agent, 'clic', { x: Math.floor(cx), y: Math.floor(cy) });
    assert.equal(clic.isError, undefined, JSON.stringify(clic));
    await eco.wait((e) => e.lines.some((l) => l.startsWith('clic 1')), 'the click in the window', 5000);
  });
});
