// The live viewer in headless Chromium against the running agent: the page shows the desktop live,
// the owner takes control (the AIs then wait), clicks land on the matching screen point, and
// control goes back, also when it is given back from another device.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { callAPI, sleep, startAgent, waitFor } from './agente.mjs';
import { openXeco, skipDesktop } from './escritorio_helpers.mjs';
import { launchBrowser } from './panel_helpers.mjs';

const chromium = process.env.VANTO_CHROMIUM || '/usr/bin/chromium';
const skip = skipDesktop || (!existsSync(chromium) ? 'falta chromium' : false);
const texto = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
const PAUSA = 'Velmiro tomó el control de la PC desde el visor en vivo. Espera a que te lo devuelva (usa estado_control o vision_en_vivo para mirar) y luego sigue.';

// The RGB of the shown frame at a fraction of its size, read from the page itself.
function pixelEnPagina(page, fx, fy) {
  return page.evaluate(([fx, fy]) => {
    const img = document.getElementById('pantalla');
    if (!img.complete || !img.naturalWidth) return null;
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [fx, fy]);
}
const esRojo = (p) => p && p[0] > 200 && p[1] < 60 && p[2] < 60;

describe('live viewer on the running agent', { skip }, () => {
  let agent, browser, servidores = [], eco;
  const W = 1280, H = 800;

  before(async () => {
    // A desktop of this file's own: the viewer's clicks must land on no other file's windows.
    let n = 320;
    while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
    servidores.push(spawn('Xvfb', [`:${n}`, '-screen', '0', `${W}x${H}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' }));
    await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 'el Xvfb propio');
    process.env.DISPLAY = `:${n}`;
    servidores.push(spawn('openbox', [], { stdio: 'ignore' }));
    await sleep(300);
    agent = await startAgent({ prefix: 'vtvisor-' });
    browser = await launchBrowser();
  });
  after(async () => {
    eco?.proc.kill();
    await browser?.close();
    await agent?.stop();
    for (const p of servidores.reverse()) p.kill();
  });

  test('wrong tokens, links without control and the frame route', async () => {
    assert.equal((await fetch(agent.base() + '/vivo/' + 'ab'.repeat(24))).status, 404);
    const sin = JSON.parse(texto(await callAPI(agent, 'visor_en_vivo', { control: false })));
    assert.equal(sin.control, false);
    const url = sin.urls.en_esta_pc;
    const t = await fetch(url + '/tomar', { method: 'POST', body: '{}' });
    assert.equal(t.status, 403);
    assert.equal(await t.text(), 'no permitido\n');
    const f = await fetch(url + '/cuadro.jpg?' + Date.now());
    assert.equal(f.status, 200);
    assert.equal(f.headers.get('content-type'), 'image/jpeg');
    assert.equal(f.headers.get('x-estado'), 'En vivo');
    assert.equal(f.headers.get('cache-control'), 'no-store');
    assert.equal(f.headers.get('referrer-policy'), 'no-referrer');
    const page = await browser.newPage({ viewport: { width: 800, height: 700 } });
    await page.goto(url);
    await page.waitForFunction(() => /^En vivo · /.test(document.getElementById('estado').textContent));
    assert.equal(await page.locator('#tomar').isVisible(), false, 'no "Tomar control" without permission');
    await page.close();
  });

  test('the owner watches, takes control, clicks and gives it back', async () => {
    const link = JSON.parse(texto(await callAPI(agent, 'visor_en_vivo', {})));
    assert.equal(link.control, true);
    const page = await browser.newPage({ viewport: { width: 800, height: 700 } });
    const errores = [];
    page.on('pageerror', (e) => errores.push(String(e)));
    await page.goto(link.urls.en_esta_pc);
    await page.waitForFunction(() => /^En vivo · /.test(document.getElementById('estado').textContent));

    // A window appears: the next frames show it.
    const geo = [300, 200, 320, 240];
    const fx = (geo[0] + geo[2] / 2) / W, fy = (geo[1] + geo[3] / 2) / H;
    assert.ok(!esRojo(await pixelEnPagina(page, fx, fy)), 'the desktop is empty first');
    eco = await openXeco(`Eco visor ${process.pid}`, geo).ready();
    await waitFor(async () => esRojo(await pixelEnPagina(page, fx, fy)), 'the red window in the viewer', 8000);
    // It goes away: the frames follow.
    eco.proc.kill();
    await waitFor(async () => { const p = await pixelEnPagina(page, fx, fy); return p && !esRojo(p); }, 'the window gone', 8000);
    eco = await openXeco(`Eco visor ${process.pid}`, geo).ready();
    await waitFor(async () => esRojo(await pixelEnPagina(page, fx, fy)), 'the window back', 8000);

    // Take control: the page switches mode and an AI's click waits.
    await page.click('#tomar');
    await page.waitForSelector('#devolver', { state: 'visible' });
    await page.waitForFunction(() => /^Tú tienes el control · /.test(document.getElementById('estado').textContent));
    const ai = await callAPI(agent, 'clic', { x: 10, y: 10 });
    assert.equal(ai.isError, true);
    assert.equal(texto(ai), PAUSA);
    assert.match(texto(await callAPI(agent, 'estado_control')), /^Velmiro tomó el control desde el visor a las \d\d:\d\d: /);

    // A click on the page lands on the matching screen point.
    const box = await page.locator('#pantalla').boundingBox();
    const px = 0.3, py = 0.35;  // inside the window: (384, 280)
    await page.mouse.click(box.x + px * box.width, box.y + py * box.height);
    const clic = await eco.wait((e) => e.lines.find((l) => l.startsWith('clic 1 ')), 'the viewer click in the window', 8000);
    const [wx, wy] = clic.split(' ').slice(2).map(Number);
    const pos = texto(await callAPI(agent, 'posicion_mouse')).split(',').map(Number);
    assert.ok(Math.abs(pos[0] - px * W) <= 2 && Math.abs(pos[1] - py * H) <= 2, `pointer at ${pos}`);
    assert.deepEqual([wx + eco.pos.rx, wy + eco.pos.ry], pos);

    // Typed text reaches the window.
    await page.fill('#texto', 'hola');
    await page.click('#enviar');
    await eco.wait((e) => e.typed().includes('hola'), 'the typed text', 8000);

    // Given back: the AI goes on, told once.
    await page.click('#devolver');
    await page.waitForSelector('#tomar', { state: 'visible' });
    assert.equal((await callAPI(agent, 'clic', { x: 10, y: 10 })).isError, undefined);
    assert.match(texto(await callAPI(agent, 'estado_control')), /^Velmiro te devolvió el control a las \d\d:\d\d\. /);
    assert.equal(texto(await callAPI(agent, 'estado_control')), 'Tienes el control. Velmiro puede mirar o tomarlo cuando quiera.');

    // Control given back from another device: the page leaves control mode by itself.
    await page.click('#tomar');
    await page.waitForSelector('#devolver', { state: 'visible' });
    const r = await fetch(link.urls.en_esta_pc + '/devolver', { method: 'POST', body: '{}' });
    assert.deepEqual(await r.json(), { ok: true });
    await page.waitForSelector('#devolver', { state: 'hidden', timeout: 8000 });
    assert.equal(await page.locator('#entrada').isVisible(), false);
    assert.deepEqual(errores, []);
    await page.close();
  });
});
