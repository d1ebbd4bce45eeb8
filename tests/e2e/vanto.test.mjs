// The assistant's card in headless Chromium against the real agent, and the tool vanto_orden
// through the official MCP client: the owner chats and sets it up; an AI gives orders with an AI's
// rights only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectMCP } from './agente.mjs';
import { artifacts, launchBrowser, openPanel, showGroup, startAgent, waitFor } from './panel_helpers.mjs';

const SOLO_DUENO = 'Eso solo lo haces tú desde el panel de VANTO; por seguridad no lo hago por una orden de fuera.';

async function tokenOf(agent) {
  const page = await (await fetch(agent.base() + '/')).text();
  return page.match(/const TOKEN = "([0-9a-f]+)"/)[1];
}

async function panelReq(agent, p, { body, token } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Panel-Token'] = token;
  const r = await fetch(agent.base() + p, { method: 'POST', headers, body: body === undefined ? '{}' : body });
  return { status: r.status, text: await r.text() };
}

describe('the assistant', () => {
  let agent;
  let browser;
  before(async () => {
    agent = await startAgent({ prefix: 'vtvanto-' });
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (agent) await agent.stop();
  });

  test('the card chats, saves its settings and never shows a key back', async () => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Vanto e IA');
    assert.equal(await page.locator('#card-vanto').isVisible(), true);
    assert.equal(await page.locator('#card-red').isVisible(), false);
    // Its place in the page: after the button row, before the connections.
    const ids = await page.evaluate(() => [...document.querySelectorAll('#tarjetas > .card')].map((c) => c.id));
    assert.ok(ids.indexOf('card-botones') < ids.indexOf('card-vanto') &&
      ids.indexOf('card-vanto') < ids.indexOf('card-conexiones'), ids.join(' '));
    await page.waitForFunction(() => /VANTO 2\.9\.3$/.test(document.getElementById('vtEstado').textContent));
    assert.match(await page.locator('#vtEstado').textContent(), /^Modo sin IA: activo · (En silencio|Hablando) · Escucha: \S+.* · VANTO 2\.9\.3$/);
    assert.equal(await page.locator('#vtHistorial').textContent(), 'Todavía no hablas con Vanto.');
    assert.equal(await page.inputValue('#vt_wake_word'), 'vanto');
    assert.equal(await page.getAttribute('#vt_cloud_key', 'placeholder'), 'sin clave');
    assert.match(await page.locator('#vtProgramas').textContent(), /^Programas que entiende: .*calculadora/);

    // An order typed in the box, sent with Enter, answered in the card.
    await page.fill('#vtTexto', 'qué hora es');
    await page.press('#vtTexto', 'Enter');
    assert.equal(await page.inputValue('#vtTexto'), '');
    await page.waitForFunction(() => /Tú: qué hora es/.test(document.getElementById('vtHistorial').textContent));
    const linea = await page.locator('#vtHistorial .vt-linea').first().textContent();
    assert.match(linea, /\d\d:\d\d:\d\d · panel/);
    assert.match(linea, /Vanto: (Son las|Es la) \d+ /);
    assert.equal(await page.locator('#vtResultado').textContent(), '');

    // A screenshot order shows its picture in the result area.
    await page.fill('#vtTexto', 'toma una captura de pantalla');
    await page.click('#vtEnviar');
    await page.waitForSelector('#vtResultado img[src^="data:image/"]');

    // Settings changed and saved are there after a reload and in vanto.json; the key is not.
    const secreto = 'SECRETO-E2E-' + Date.now();
    await page.fill('#vt_voice_rate', '7');
    await page.fill('#vt_trato', '  señora ');
    await page.fill('#vt_wake_extra', 'jarvis,, viernes ');
    await page.selectOption('#vt_ai_mode', 'local');
    await page.uncheck('#vt_muted');
    await page.fill('#vt_cloud_key', secreto);
    await page.locator('#card-vanto .vtGuardar').first().click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Ajustes de Vanto guardados');
    assert.equal(await page.inputValue('#vt_cloud_key'), '');
    await page.waitForFunction(() =>
      document.getElementById('vt_cloud_key').placeholder === 'clave guardada (escribe otra para cambiarla)');

    const file = JSON.parse(fs.readFileSync(path.join(agent.cfgDir, 'vanto.json'), 'utf8'));
    assert.equal(file.voice_rate, 7);
    assert.equal(file.trato, 'señora');
    assert.deepEqual(file.wake_extra, ['jarvis', 'viernes']);
    assert.equal(file.ai_mode, 'local');
    assert.equal(file.muted, false);
    assert.ok(file.cloud_key && !file.cloud_key.includes(secreto), 'the key is stored protected');
    assert.ok(!fs.readFileSync(path.join(agent.cfgDir, 'vanto.json'), 'utf8').includes(secreto));

    await page.reload();
    await page.waitForFunction(() => /VANTO 2\.9\.3$/.test(document.getElementById('vtEstado').textContent));
    await page.waitForFunction(() => document.getElementById('vt_trato').value !== '');
    assert.equal(await page.inputValue('#vt_voice_rate'), '7');
    assert.equal(await page.inputValue('#vt_trato'), 'señora');
    assert.equal(await page.inputValue('#vt_wake_extra'), 'jarvis, viernes');
    assert.equal(await page.inputValue('#vt_ai_mode'), 'local');
    assert.equal(await page.isChecked('#vt_muted'), false);
    assert.equal(await page.inputValue('#vt_cloud_key'), '');
    assert.equal(await page.inputValue('#vt_ai_key'), '');
    assert.ok(!(await page.content()).includes(secreto), 'the key never comes back to the page');
    assert.match(await page.locator('#vtEstado').textContent(), /^Modo sin IA: activo · Hablando · /);
    const state = await page.evaluate(() => api('/panel/vanto/state'));
    assert.ok(!JSON.stringify(state).includes(secreto));
    assert.equal(state.settings.cloud_key_set, true);

    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'vanto.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('vanto_orden through the MCP client runs with an AI origin and never with the owner rights', async () => {
    const { client, errors } = await connectMCP(agent, { 'X-Api-Key': agent.localKey }, 'vanto-e2e');
    const { tools } = await client.listTools();
    const t = tools.find((x) => x.name === 'vanto_orden');
    assert.ok(t, 'vanto_orden is listed');
    assert.deepEqual(t.inputSchema.required, ['texto']);

    const r = await client.callTool({ name: 'vanto_orden', arguments: { texto: 'sube el volumen' } });
    assert.equal(r.content[0].type, 'text');
    const token = await tokenOf(agent);
    const log = await waitFor(async () => {
      const st = await (await fetch(agent.base() + '/panel/state', { headers: { 'X-Panel-Token': token } })).json();
      return st.log.some((e) => e.origen === 'vanto remoto' && /^volumen/.test(e.accion)) && st.log;
    }, 'the volume call in the log');
    assert.ok(log.some((e) => /^local MCP \[/.test(e.origen) && /^vanto_orden/.test(e.accion)), 'the AI call in the log');
    assert.ok(!log.some((e) => /^vanto panel$/.test(e.origen) && /^volumen/.test(e.accion)));

    // Orders only the owner may give are refused, and change nothing.
    const cfgAntes = agent.readCfg();
    const q = await client.callTool({ name: 'vanto_orden', arguments: { texto: 'quita las confirmaciones' } });
    assert.equal(q.isError, true);
    assert.equal(q.content[0].text, SOLO_DUENO);
    assert.deepEqual(agent.readCfg(), cfgAntes);
    const regla = await client.callTool({ name: 'vanto_orden', arguments: { texto: 'cuando diga hola entonces apaga la compu' } });
    assert.equal(regla.isError, true);
    const vacia = await client.callTool({ name: 'vanto_orden', arguments: { texto: '  ' } });
    assert.equal(vacia.isError, true);
    assert.equal(vacia.content[0].text, 'Error: falta el texto de la orden');
    await client.close();
    assert.deepEqual(errors, []);
  });

  test('the three routes keep the panel guard and their body caps', async () => {
    const token = await tokenOf(agent);
    for (const p of ['/panel/vanto/state', '/panel/vanto/chat', '/panel/vanto/save']) {
      assert.deepEqual(await panelReq(agent, p), { status: 403, text: 'prohibido\n' }, p);
      assert.deepEqual(await panelReq(agent, p, { token: 'f'.repeat(32) }), { status: 403, text: 'prohibido\n' }, p);
    }
    const grande = JSON.stringify({ trato: 'x'.repeat(1048576) });
    assert.deepEqual(await panelReq(agent, '/panel/vanto/save', { token, body: grande }),
      { status: 400, text: '{"error":"datos inválidos","ok":false}\n' });
    assert.deepEqual(await panelReq(agent, '/panel/vanto/save', { token, body: '{"voice_rate":"3"}' }),
      { status: 400, text: '{"error":"datos inválidos","ok":false}\n' });
    assert.deepEqual(await panelReq(agent, '/panel/vanto/chat', { token, body: '{"texto":"   "}' }),
      { status: 400, text: '{"error":"escribe una orden","ok":false}\n' });
    const st = await panelReq(agent, '/panel/vanto/state', { token });
    assert.equal(st.status, 200);
    assert.equal(JSON.parse(st.text).settings.trato, 'señora');
  });
});
