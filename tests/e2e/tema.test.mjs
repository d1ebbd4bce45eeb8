// The panel's screen switches and theme picker in headless Chromium against the real agent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPanel, showGroup, startAgent, waitFor } from './panel_helpers.mjs';
import { callAPI } from './agente.mjs';

const text = (r) => (r.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('');

describe('screen switches and theme', () => {
  let agent;
  let browser;
  before(async () => {
    agent = await startAgent({ prefix: 'vttema-' });
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (agent) await agent.stop();
  });

  test('the check boxes change what control_manual and pantalla_avisos report', async () => {
    const { page, errors } = await openPanel(browser, agent);
    await showGroup(page, 'Seguridad');
    await waitFor(() => page.locator('#vzPausa').isChecked(), 'las casillas desde el agente');
    assert.match(text(await callAPI(agent, 'control_manual', {})), /^Control manual activado\./);
    await page.locator('#vzPausa').uncheck();
    await waitFor(async () => /^Control manual desactivado\./.test(text(await callAPI(agent, 'control_manual', {}))), 'la pausa apagada');
    await page.locator('#vzSilencio').click();
    await waitFor(async () => {
      const p = JSON.parse((await callAPI(agent, 'pantalla_avisos', {})).content[0].text).pantalla;
      return !p.letrero && !p.dibujos && !p.avisos && !p.pausa_mouse;
    }, 'el modo silencio');
    await page.locator('#vzTodo').click();
    await waitFor(async () => {
      const p = JSON.parse((await callAPI(agent, 'pantalla_avisos', {})).content[0].text).pantalla;
      return p.letrero && p.dibujos && p.avisos && !p.pausa_mouse;
    }, 'mostrar todo, la pausa como estaba');
    // The colour block: mode "uno" shows the single colour.
    assert.equal(await page.locator('#vtColorUno').isVisible(), false);
    await page.locator('#vtColorModo').selectOption('uno');
    await waitFor(() => page.locator('#vtColorUno').isVisible(), 'el color único');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the theme picker changes the page and survives a reload', async () => {
    const { page, errors } = await openPanel(browser, agent);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-tema')), null);
    const before = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.locator('#vtTema').selectOption('hacker');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-tema')), 'hacker');
    assert.equal(await page.evaluate(() => localStorage.getItem('vtTema')), 'hacker');
    const after = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(after, before);
    assert.equal(after, 'rgb(0, 0, 0)');
    await page.reload();
    await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
    await waitFor(async () => (await page.evaluate(() => document.documentElement.getAttribute('data-tema'))) === 'hacker', 'el tema tras recargar');
    assert.equal(await page.locator('#vtTema').inputValue(), 'hacker');
    // The light theme gives text fields their light background.
    await page.locator('#vtTema').selectOption('claro');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('select#vtTema')).backgroundColor), 'rgb(248, 250, 252)');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
