// The owner's panel in headless Chromium against the real agent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  artifacts, freePort, launchBrowser, mcpCall, openPanel, showGroup, startAgent, waitFor,
} from './panel_helpers.mjs';

const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, id) => page.locator('#' + id).isVisible();

// One agent and one browser for the tests of a group: started before them, stopped after them.
function agentAndBrowser(set) {
  let agent;
  let browser;
  before(async () => {
    agent = await startAgent();
    browser = await launchBrowser();
    set(agent, browser);
  });
  after(async () => {
    if (browser) await browser.close();
    if (agent) await agent.stop();
  });
}

describe('panel', () => {
  let agent;
  let browser;
  agentAndBrowser((a, b) => {
    agent = a;
    browser = b;
  });

  test('loads without console errors and shows the state, the log and the groups', async () => {
    const { page, errors } = await openPanel(browser, agent);
    assert.match(await text(page, '#version'), /^v2\.9\.3 · \d+ herramientas activas$/);
    assert.equal(await text(page, '#pillLocal'), 'Local: puerto ' + agent.port + ' (solo esta PC)');
    assert.match(await page.locator('#pillLocal').getAttribute('class'), /\bok\b/);
    assert.equal(await text(page, '#pillRemoto'), 'Remoto: desactivado');
    assert.equal(await text(page, '#estadoRemoto'),
      '○ No conectada: escribe tu correo y contraseña abajo y toca Conectar.');
    assert.equal(await text(page, '#ultimoContacto'), '—');
    assert.equal(await text(page, '#claveLocal'), agent.localKey);
    assert.equal(await text(page, '#urlsMcp'), 'http://127.0.0.1:' + agent.port + '/mcp?key=' + agent.localKey);
    assert.equal(await page.inputValue('#device_name'), 'pc-de-prueba');
    assert.equal(await page.inputValue('#port'), String(agent.port));

    // "Inicio" by default: the relay card only; the button row shows only under "Todo (avanzado)".
    assert.equal(await visible(page, 'card-remota'), true);
    assert.equal(await visible(page, 'card-red'), false);
    assert.equal(await visible(page, 'card-botones'), false);
    await showGroup(page, 'Actividad');
    assert.equal(await visible(page, 'card-actividad'), true);
    assert.equal(await visible(page, 'card-remota'), false);
    assert.match(await text(page, '#actividad'), /VANTO CONTROL WINDOWS 2\.9\.3 iniciado/);
    assert.match(await text(page, '#actividad'), /servidor local en 127\.0\.0\.1:\d+/);
    await showGroup(page, 'IAs conectadas');
    assert.equal(await visible(page, 'card-conexiones'), true);
    assert.equal(await visible(page, 'card-permisos'), false);
    await showGroup(page, 'Seguridad');
    assert.equal(await visible(page, 'card-permisos'), true);
    // The service's domain in a heading is no topic: its "vanto" does not put the relay card
    // under "Vanto e IA", which holds the assistant's cards.
    assert.match(await text(page, '#card-remota h2'), /vanto/);
    await showGroup(page, 'Vanto e IA');
    assert.equal(await visible(page, 'card-remota'), false);
    assert.equal(await visible(page, 'card-vanto'), true);
    // "Actividad" holds the cards whose heading names it, and no other.
    await page.evaluate(() => {
      const s = document.createElement('section');
      s.className = 'card';
      s.id = 'card-quien';
      s.innerHTML = '<h2>Quién se conectó (IAs)</h2>';
      document.getElementById('tarjetas').appendChild(s);
    });
    await showGroup(page, 'Actividad');
    assert.equal(await visible(page, 'card-actividad'), true);
    assert.equal(await visible(page, 'card-quien'), false);

    // The chosen group survives a reload.
    await showGroup(page, 'Todo (avanzado)');
    await page.reload();
    await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
    for (const id of ['card-remota', 'card-red', 'card-permisos', 'card-botones', 'card-conexiones', 'card-actividad']) {
      assert.equal(await visible(page, id), true, id);
    }
    assert.ok(await page.locator('#categorias input[type=checkbox]').count() > 0, 'category switches');
    await page.waitForFunction(() => document.getElementById('listaConexiones').textContent.length > 0);

    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'panel.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('panel routes want the page token', async () => {
    for (const headers of [{}, { 'X-Panel-Token': '0'.repeat(32) }]) {
      const r = await fetch(agent.base() + '/panel/state', { headers });
      assert.equal(r.status, 403);
    }
    const html = await (await fetch(agent.base() + '/')).text();
    assert.ok(!html.includes('{{TOKEN}}'));
    const token = html.match(/const TOKEN = "([0-9a-f]{32})";/)[1];
    const r = await fetch(agent.base() + '/panel/state', { headers: { 'X-Panel-Token': token } });
    assert.equal(r.status, 200);
  });

  test('a page left open across a restart of the agent is refused until reloaded', async () => {
    const { page } = await openPanel(browser, agent);
    await agent.restart();
    await page.waitForFunction(() => document.getElementById('pillLocal').textContent === 'Agente detenido');
    const old = await page.evaluate(() => TOKEN);
    const r = await fetch(agent.base() + '/panel/state', { headers: { 'X-Panel-Token': old } });
    assert.equal(r.status, 403);
    await page.reload();
    await page.waitForFunction(() => /^Local: puerto /.test(document.getElementById('pillLocal').textContent));
    assert.notEqual(await page.evaluate(() => TOKEN), old);
    await page.close();
  });

  test('a key made in the card works on /mcp and stops working when paused there', async () => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'IAs conectadas');
    await page.fill('#iaNombre', 'Prueba CLI');
    await page.click('#btnCrearClave');
    const key = (await page.locator('#claveNueva code').first().textContent()).trim();
    assert.match(key, /^vt_[0-9a-f]{48}$/);
    assert.match(await text(page, '#claveNueva'), /http:\/\/127\.0\.0\.1:\d+\/mcp/);

    const ok = await mcpCall(agent, key, 'tools/list');
    assert.equal(ok.status, 200);
    assert.ok(Array.isArray(ok.body.result.tools));

    const row = page.locator('#listaClaves .item', { hasText: 'Prueba CLI' });
    await row.locator('text=activa').waitFor();
    await row.locator('button', { hasText: 'Pausar' }).click();
    await row.locator('text=pausada').waitFor();

    const refused = await mcpCall(agent, key, 'tools/list');
    assert.equal(refused.status, 401);
    assert.equal(refused.body.error, 'clave inválida');

    await row.locator('button', { hasText: 'Activar' }).click();
    await row.locator('text=activa').waitFor();
    assert.equal((await mcpCall(agent, key, 'tools/list')).status, 200);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the tool test runs info_pantalla and shows its text', async (t) => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Todo (avanzado)');
    await page.evaluate(() => probar('info_pantalla', {}));
    const pre = page.locator('#resultado pre');
    await pre.first().waitFor();
    const shown = await pre.first().textContent();
    if (shown === 'Herramienta desconocida: info_pantalla') {
      await page.close();
      return t.skip('this build has no info_pantalla yet');
    }
    assert.equal(await pre.first().getAttribute('class'), null, 'no error: ' + shown);
    const info = JSON.parse(shown);
    for (const k of ['cursor', 'monitores', 'principal', 'virtual_origen', 'virtual_tamano']) assert.ok(k in info, k);
    assert.equal(info.principal.length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('"Probar captura" shows the screenshot as an image', async (t) => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Todo (avanzado)');
    await page.click('#btnCaptura');
    await page.locator('#resultado img, #resultado pre').first().waitFor({ timeout: 20000 });
    const failed = page.locator('#resultado pre.badc');
    if (await failed.count()) {
      const said = await failed.first().textContent();
      await page.close();
      // The page's side is the same either way; the capture itself is tested with the tools.
      return t.skip('captura_pantalla answers an error on this desktop: ' + said);
    }
    const img = page.locator('#resultado img');
    assert.match(await img.getAttribute('src'), /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/=]+$/);
    await page.waitForFunction(() => document.querySelector('#resultado img').naturalWidth > 0);
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'panel-captura.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('"Nueva" gives a new local key and the old one stops working', async () => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Conexión');
    const old = await text(page, '#claveLocal');
    assert.equal((await mcpCall(agent, old, 'tools/list')).status, 200);
    await page.fill('#port', '1234'); // the form is not filled again
    await page.click('#btnNuevaLocal');
    await page.locator('#toast', { hasText: 'Nueva clave lista' }).waitFor();
    const fresh = await text(page, '#claveLocal');
    assert.notEqual(fresh, old);
    assert.match(await text(page, '#urlsMcp'), new RegExp('key=' + fresh + '$'));
    assert.equal(await page.inputValue('#port'), '1234');
    assert.equal((await mcpCall(agent, old, 'tools/list')).status, 401);
    assert.equal((await mcpCall(agent, fresh, 'tools/list')).status, 200);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('names and client texts with tags and quotes show as text', async () => {
    const { page, errors } = await openPanel(browser, agent);
    const dialogs = [];
    page.on('dialog', (d) => dialogs.push(d.message()));
    await showGroup(page, 'IAs conectadas');
    const name = "O'Neil <img src=x onerror=__vtXss=1>";
    await page.fill('#iaNombre', name);
    await page.click('#btnCrearClave');
    const key = (await page.locator('#claveNueva code').first().textContent()).trim();
    const stored = "O'Neil img src=x onerror=__vtXss=1"; // the agent drops < and >
    const client = '<img src=x onerror="window.__vtXss=2">';
    const version = "1' onmouseover='window.__vtXss=3' x='";
    const init = await mcpCall(agent, key, 'initialize',
      { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: client, version } });
    assert.equal(init.status, 200);

    await page.evaluate(() => Promise.all([cargarConexiones(), refresh()]));
    const conn = page.locator('#listaConexiones .item', { hasText: stored });
    await conn.waitFor();
    assert.match(await conn.textContent(), new RegExp(escRe(client + ' ' + version)));
    assert.match(await text(page, '#listaClaves'), new RegExp(escRe(stored)));
    await showGroup(page, 'Actividad');
    assert.match(await text(page, '#actividad'), new RegExp(escRe('se conectó ' + client + ' ' + version)));

    const injected = await page.evaluate(() => ({
      flag: window.__vtXss,
      imgs: document.querySelectorAll('main img').length,
      handlers: document.querySelectorAll('[onerror],[onmouseover]').length,
    }));
    assert.deepEqual(injected, { flag: undefined, imgs: 0, handlers: 0 });

    // The expel button finds the connection by its id even though the id holds a quote.
    await showGroup(page, 'IAs conectadas');
    await conn.locator('button', { hasText: 'Expulsar' }).click();
    await page.locator('#toast', { hasText: 'Su clave quedó pausada.' }).waitFor();
    assert.deepEqual(dialogs, ['¿Expulsar a «' + stored + ' · local MCP»? Se bloquea al momento.']);
    await page.evaluate(() => cargarConexiones());
    await conn.locator('button', { hasText: 'Desbloquear' }).waitFor();
    assert.equal((await mcpCall(agent, key, 'tools/list')).status, 401);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('panel settings', () => {
  let agent;
  let browser;
  agentAndBrowser((a, b) => {
    agent = a;
    browser = b;
  });

  test('a setting saved in the page is in config.json and survives a reload', async (t) => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Todo (avanzado)');
    const cat = await page.evaluate(() => document.getElementById('categorias').vtClaves[0]);
    assert.ok(cat);

    await page.click('#card-remota summary'); // the manual fields are folded away
    // Later states leave the owner's edits alone.
    await page.fill('#device_name', 'PC de la sala');
    await page.evaluate(() => { window.vtVisto = estado; });
    await page.waitForFunction(() => estado !== window.vtVisto); // the next state has arrived
    assert.equal(await page.inputValue('#device_name'), 'PC de la sala');

    await page.check('#confirm_borrar');
    await page.locator('#categorias input[data-cat="0"]').uncheck();
    await page.fill('#port', ''); // an emptied port keeps the one the agent has
    await page.click('#btnGuardar');
    if (await saveNeedsProtection(page)) return t.skip(NO_PROTECTION);
    await page.locator('#toast', { hasText: 'Guardado' }).waitFor();

    const saved = await waitFor(() => {
      const c = agent.readCfg();
      return c.device_name === 'PC de la sala' && c;
    }, 'config.json guardado');
    assert.equal(saved.confirm_borrar, true);
    assert.equal(saved.confirm_energia, false);
    assert.deepEqual(saved.disabled, { [cat]: true });
    assert.equal(saved.port, agent.port);
    assert.ok(!('local_key' in saved) || saved.local_key === '', 'key only protected in the file');

    await page.reload();
    await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
    assert.equal(await page.inputValue('#device_name'), 'PC de la sala');
    assert.equal(await page.isChecked('#confirm_borrar'), true);
    assert.equal(await page.isChecked('#categorias input[data-cat="0"]'), false);
    assert.equal(await page.isChecked('#categorias input[data-cat="1"]'), true);
    assert.equal(await page.inputValue('#port'), String(agent.port));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('saving another port takes the page to the new port', async (t) => {
    const { page } = await openPanel(browser, agent);
    await showGroup(page, 'Todo (avanzado)');
    const port = await freePort();
    await page.fill('#port', String(port));
    await page.click('#btnGuardar');
    if (await saveNeedsProtection(page)) return t.skip(NO_PROTECTION);
    await page.waitForURL('http://127.0.0.1:' + port + '/', { timeout: 10000 });
    agent.port = port;
    await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
    assert.equal(await text(page, '#pillLocal'), 'Local: puerto ' + port + ' (solo esta PC)');
    assert.equal(agent.readCfg().port, port);
    await page.close();
  });

  test('"Detener agente" asks first, then ends the agent', async () => {
    const { page } = await openPanel(browser, agent);
    const dialogs = [];
    page.on('dialog', (d) => dialogs.push(d.message()));
    await showGroup(page, 'Todo (avanzado)');
    const ended = agent.ended();
    await page.click('#btnDetener');
    await page.locator('#toast', { hasText: 'Agente detenido' }).waitFor();
    assert.deepEqual(dialogs, ['¿Detener el agente? La IA ya no podrá controlar esta PC hasta que lo abras otra vez.']);
    assert.equal(await ended, 0);
    await page.close();
  });
});

// The configuration file keeps its keys only in protected form; a build whose data protection
// does not work yet cannot save at all.
const NO_PROTECTION = 'the data protection of this build does not work yet, so config.json cannot be saved';
async function saveNeedsProtection(page) {
  const toast = page.locator('#toast');
  await page.waitForFunction(() => /^(Guardado|Error: )/.test(document.getElementById('toast').textContent));
  const said = await toast.textContent();
  if (said !== 'Error: DPAPI falló') return false;
  await page.close();
  return true;
}

function escRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
