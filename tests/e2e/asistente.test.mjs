// The assistant's reminders and avatar page on the real agent: reminders kept in vanto.json across a
// restart fire on the first check (the missed one with its own text), with the log line and speech;
// the avatar page opens only for the local panel and its listen button reaches the real route.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startAgent, waitFor } from './panel_helpers.mjs';

process.env.TZ = 'UTC';  // the agent's local time, for the HH:MM of the messages

const hhmm = (d) => String(d.getUTCHours()).padStart(2, '0') + ':' + String(d.getUTCMinutes()).padStart(2, '0');

async function panelToken(agent) {
  const page = await (await fetch(agent.base() + '/')).text();
  const m = page.match(/[0-9a-f]{32}/);
  assert.ok(m, 'the panel page carries its token');
  return m[0];
}

async function logLines(agent, token) {
  const r = await fetch(agent.base() + '/panel/state', { headers: { 'X-Panel-Token': token } });
  return (await r.json()).log;
}

describe('assistant on the running agent', () => {
  let agent;
  before(async () => {
    agent = await startAgent({ prefix: 'vtasistente-' });
  });
  after(async () => {
    if (agent) await agent.stop();
  });

  test('reminders kept in the file fire after a restart, with log line and speech', async () => {
    await agent.kill();
    const pasado = new Date(Date.now() - 3600 * 1000);
    const pronto = new Date(Date.now() + 4000);
    pasado.setUTCSeconds(0, 0);
    const vanto = {
      muted: false,
      jarvis_local_v3: true,
      recordatorios: [
        { id: 1, cuando: pasado.toISOString(), texto: 'sacar la comida', alarma: false },
        { id: 2, cuando: pronto.toISOString(), texto: '', alarma: true },
      ],
    };
    fs.writeFileSync(path.join(agent.cfgDir, 'vanto.json'), JSON.stringify(vanto), { mode: 0o600 });
    await agent.start();
    const token = await panelToken(agent);

    const fired = await waitFor(async () => {
      const l = (await logLines(agent, token)).filter((e) => e.origen === 'vanto recordatorio');
      return l.length >= 2 ? l : null;
    }, 'the two reminders', 30000);
    const res = fired.map((e) => e.res).sort();
    assert.deepEqual(res, [
      'Mientras la PC estaba apagada se pasó un recordatorio de las ' + hhmm(pasado) + ': sacar la comida.',
      '¡jefe, es hora! Tu alarma de las ' + hhmm(pronto) + '.',
    ].sort());
    assert.ok(fired.every((e) => e.ok));

    // Spoken through the queue: the worker's line and the hablar call, both under "vanto voz".
    await waitFor(async () => {
      const l = (await logLines(agent, token)).filter((e) => e.origen === 'vanto voz');
      return l.some((e) => e.accion === 'voz rápida no disponible, uso la voz normal' && !e.ok) &&
        l.some((e) => e.accion.startsWith('hablar'));
    }, 'the speech of the reminders', 15000);

    // Fired entries are gone from the file.
    const saved = JSON.parse(fs.readFileSync(path.join(agent.cfgDir, 'vanto.json'), 'utf8'));
    assert.equal(saved.recordatorios, null);
  });

  test('the avatar page: local panel only, no cache, its listen button on the real route', async () => {
    // fetch will not send a Host of our own: a plain request does.
    const foreign = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: agent.port, path: '/avatar', headers: { Host: 'vanto.example' } }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      }).on('error', reject);
    });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.body, 'El avatar de Vanto solo se abre desde esta PC.\n');

    const ok = await fetch(agent.base() + '/avatar');
    assert.equal(ok.status, 200);
    assert.equal(ok.headers.get('x-frame-options'), 'DENY');
    assert.equal(ok.headers.get('cache-control'), 'no-store');

    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const alerts = [];
      page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
      await page.goto(agent.base() + '/avatar');
      assert.equal(await page.title(), 'VANTO · Avatar');
      assert.equal(await page.locator('#orden').getAttribute('placeholder'), 'Escríbele a Vanto…');
      await page.locator('#btnEscuchar').click();
      await waitFor(() => alerts.length > 0, 'the alert');
      assert.deepEqual(alerts, ['la escucha está apagada en el panel']);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
});
