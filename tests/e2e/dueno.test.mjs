// The owner's phone passkey and PIN reset in headless Chromium against the real agent, opened at
// http://localhost:<port>/ as the passkey card asks, with Chromium's virtual authenticator (an
// internal one that verifies the user) through the DevTools WebAuthn domain.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, showGroup, startAgent, waitFor } from './panel_helpers.mjs';

let agent;
let browser;
let page;
let errors = [];
let respuesta = '';  // what the next prompt is answered with (a list: one per prompt, in turn)

before(async () => {
  agent = await startAgent({ prefix: 'vtdueno-' });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept(Array.isArray(respuesta) ? respuesta.shift() : respuesta));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  await page.goto('http://localhost:' + agent.port + '/');
  await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
  await showGroup(page, 'Seguridad');
});
after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
});

async function toastCon(text) {
  await page.locator('#toast', { hasText: text }).waitFor({ timeout: 15000 });
}

test('a passkey registered from the card proves the owner once per challenge', async () => {
  await page.locator('#waLista', { hasText: 'Sin llave guardada.' }).waitFor();
  await page.fill('#waNombre', 'Teléfono de prueba');
  respuesta = '';  // no PIN yet
  await page.click('#waGuardar');
  await toastCon('Llave del teléfono guardada');
  const llaves = JSON.parse(fs.readFileSync(path.join(agent.cfgDir, 'llaves-telefono.json'), 'utf8'));
  assert.equal(llaves.length, 1);
  assert.equal(llaves[0].nombre, 'Teléfono de prueba');
  assert.match(llaves[0].creada, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  await page.locator('#waLista .waLlave', { hasText: 'Teléfono de prueba · ' }).waitFor();
  await page.locator('#duenoEstado', { hasText: 'Clave maestra: sin crear' }).waitFor();
  assert.equal((await page.evaluate(() => api('/panel/dueno'))).llave_telefono, true);

  await page.click('#waProbar');
  await toastCon('La llave funciona');

  // The same signed answer sent again finds its challenge used; a new proof passes again.
  const r = await page.evaluate(async () => {
    const enviados = [];
    const apiReal = api;
    const espia = async (ruta, cuerpo) => {
      if (cuerpo && cuerpo.accion === 'verificar') enviados.push(cuerpo);
      return apiReal(ruta, cuerpo);
    };
    // The card's function reaches the route through the page's api.
    window.api = espia;
    api = espia;  // eslint-disable-line no-global-assign
    const primera = await vtLlaveProbar();
    api = apiReal;  // eslint-disable-line no-global-assign
    const otra = await apiReal('/panel/webauthn', enviados[0]);
    const nueva = await vtLlaveProbar();
    return { primera, otra, nueva };
  });
  assert.deepEqual(r.primera, { ok: true });
  assert.deepEqual(r.otra, { ok: false, error: 'se venció el tiempo, inténtalo otra vez' });
  assert.deepEqual(r.nueva, { ok: true });
  const despues = JSON.parse(fs.readFileSync(path.join(agent.cfgDir, 'llaves-telefono.json'), 'utf8'));
  assert.ok(despues[0].cuenta >= llaves[0].cuenta);
  assert.deepEqual(errors, []);
});

test('a forgotten PIN is replaced with the recovery code shown once', async () => {
  const creado = await page.evaluate(() => api('/panel/remoto', { accion: 'pin_crear', nuevo: '2468' }));
  assert.equal(creado.ok, true, JSON.stringify(creado));
  await page.fill('#duenoNueva', 'mi clave maestra de prueba');
  respuesta = '2468';
  await page.click('#duenoGuardarMaestra');
  await toastCon('Clave maestra guardada');
  const linea = await page.locator('#duenoCodigo').textContent();
  const m = linea.match(/solo se muestra esta vez\): ([A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4})$/);
  assert.ok(m, linea);
  assert.equal(await page.inputValue('#duenoNueva'), '');
  await page.locator('#duenoEstado', { hasText: 'Clave maestra: creada' }).waitFor();
  // Neither the code nor the key is in the file or the log.
  const archivo = fs.readFileSync(path.join(agent.cfgDir, 'dueno.json'), 'utf8');
  assert.ok(!archivo.includes(m[1]) && !archivo.includes('mi clave maestra'));

  await page.fill('#duenoValor', m[1].toLowerCase());
  await page.fill('#duenoPinNuevo', '1357');
  await page.click('#duenoResetPin');
  await toastCon('PIN cambiado');
  assert.equal(await page.inputValue('#duenoValor'), '');
  const viejo = await page.evaluate(() => api('/panel/dueno', { accion: 'telefono', mac: '', pin: '2468' }));
  assert.deepEqual(viejo, { ok: false, error: 'primero escribe tu PIN de VANTO: PIN incorrecto' });
  const nuevo = await page.evaluate(() => api('/panel/dueno', { accion: 'telefono', mac: '', pin: '1357' }));
  assert.deepEqual(nuevo, { ok: true });
  const log = await waitFor(async () => {
    const s = await page.evaluate(() => api('/panel/state'));
    const t = JSON.stringify(s);
    return t.includes('Dueño: PIN cambiado') ? t : null;
  }, 'la línea del registro', 8000);
  assert.ok(!log.includes(m[1]) && !log.includes('1357'));
  assert.deepEqual(errors, []);
});

test('the questions card stores three questions and changes the PIN with their answers', async () => {
  await page.locator('#pregLista', { hasText: 'Sin preguntas guardadas.' }).waitFor();
  const filas = [['¿Mi primera mascota?', 'Don Gato'], ['¿Ciudad donde nací?', 'Lima'], ['¿Comida favorita?', 'ají de gallina']];
  for (let i = 0; i < 3; i++) {
    await page.locator('#card-preguntas .pregP').nth(i).fill(filas[i][0]);
    await page.locator('#card-preguntas .pregR').nth(i).fill(filas[i][1]);
  }
  respuesta = '1357';
  await page.click('#pregGuardar');
  await toastCon('Preguntas guardadas');
  await page.locator('#pregLista', { hasText: 'Tienes 3 preguntas guardadas: ¿Mi primera mascota? · ¿Ciudad donde nací?' }).waitFor();
  assert.equal(await page.locator('#card-preguntas .pregR').first().inputValue(), '');

  await page.fill('#pregPin', '8642');
  respuesta = ['  don   GATO ', 'LIMA', 'Ají de Gallina'];
  await page.click('#pregReset');
  await toastCon('PIN cambiado');
  const r = await page.evaluate(() => api('/panel/dueno', { accion: 'usb_apagar', pin: '8642' }));
  assert.deepEqual(r, { ok: true });
  assert.deepEqual(errors, []);
});
