// The cards "Conectar una IA", "Uso de API" and "Apps en uso por IA" in headless Chromium against
// the real agent, with a usage file written before its start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPanel, showGroup, startAgent, waitFor } from './panel_helpers.mjs';

let agent;
let browser;
const id = 'api.openai.com';

before(async () => {
  agent = await startAgent({ prefix: 'vtuso-' });
  const rec = {
    nombre: 'OpenAI', dias: {}, meses: {}, tok_dias: {}, tok_meses: {}, lim_dia: 3, lim_mes: 0,
    bloqueadas: 2, ultima: '2026-01-05T10:20:00Z', local: false,
  };
  fs.writeFileSync(path.join(agent.cfgDir, 'uso_api.json'), JSON.stringify({ [id]: rec }), { mode: 0o600 });
  await agent.restart();  // the file is read once per run
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
});

test('the three cards show the addresses, the usage with its limits, and no app claims', async () => {
  const { page, errors } = await openPanel(browser, agent);
  await showGroup(page, 'IAs conectadas');
  const conectar = page.locator('#plusConectar');
  await conectar.locator('code').first().waitFor();
  assert.equal(await conectar.locator('code').first().textContent(), 'http://127.0.0.1:' + agent.port + '/mcp');
  // The relay page's row stands only when the agent knows that page.
  const c = await page.evaluate(async () => (await api('/panel/plus')).conectar);
  assert.equal(await conectar.locator('code').count(), c.pagina ? 5 : 4);
  assert.equal(await conectar.locator('code').nth(3).textContent(), 'http://127.0.0.1:' + agent.port + '/api/openapi.json');
  assert.equal(await page.locator('#plusApps').textContent(), 'Ninguna IA está usando apps ahora.');

  await showGroup(page, 'Vanto e IA');
  const fila = page.locator('#plusUso tr[data-fila]');
  await fila.first().waitFor();
  assert.match(await fila.first().textContent(), /OpenAI.*2 frenadas · /);
  assert.equal(await fila.locator('.limDia').inputValue(), '3');
  await fila.locator('.limDia').fill('7');
  await fila.locator('.limMes').fill('');
  await fila.locator('.plusGuardar').click();
  await page.locator('#toast', { hasText: 'Límite guardado' }).waitFor();
  await waitFor(() => {
    const f = JSON.parse(fs.readFileSync(path.join(agent.cfgDir, 'uso_api.json'), 'utf8'))[id];
    return f.lim_dia === 7 && f.lim_mes === 0;
  }, 'los límites en uso_api.json', 5000);
  await waitFor(async () => (await page.locator('#plusUso .limDia').inputValue()) === '7', 'el límite redibujado', 8000);
  assert.deepEqual(errors, []);
});
