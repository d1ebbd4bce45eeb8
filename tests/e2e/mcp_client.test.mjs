// The real agent on a free loopback port, reached by the official MCP client over Streamable HTTP
// with the local key and with a per-AI key, then stopped through its stop route.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { agentBin, connectMCP, startAgent } from './agente.mjs';

let agent, base, localKey, cfgDir, exited;

async function panelToken() {
  const page = await (await fetch(`${base}/`)).text();
  const m = page.match(/[0-9a-f]{32}/);
  assert.ok(m, 'the panel page carries its token');
  return m[0];
}

async function panelPost(path, body, token) {
  const r = await fetch(`${base}${path}`, {
    method: 'POST',
    headers: { 'X-Panel-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: r.status, json: await r.json() };
}

const connect = (headers, name) => connectMCP(agent, headers, name);

before(async () => {
  assert.ok(existsSync(agentBin), `agent binary at ${agentBin}`);
  agent = await startAgent({ config: { device_name: 'e2e' }, localKey: randomBytes(20).toString('hex'), prefix: 'vt-e2e-' });
  ({ localKey, cfgDir } = agent);
  base = agent.base();
  exited = agent.exit;
  const ping = await (await fetch(`${base}/ping`)).json();
  assert.deepEqual(ping, { app: 'vanto-control-windows', version: '2.9.3' });
});

after(async () => {
  if (agent) await agent.stop('SIGTERM');
});

test('the MCP client lists every tool and calls one with the local key', async () => {
  const { client, errors } = await connect({ 'X-Api-Key': localKey });
  assert.equal(client.getServerVersion().name, 'vanto-control-windows');
  const listed = await client.listTools();
  const api = await (await fetch(`${base}/api/tools`, { headers: { Authorization: `Bearer ${localKey}` } })).json();
  assert.deepEqual(listed.tools.map((t) => t.name), (api.tools ?? []).map((t) => t.name));
  for (const t of listed.tools) assert.equal(t.inputSchema.type, 'object');

  // A tool that only reads, when this build has it; otherwise the dispatcher's own answer.
  const harmless = ['info_pantalla', 'posicion_mouse', 'info_sistema'].find((n) => listed.tools.some((t) => t.name === n));
  if (harmless) {
    const r = await client.callTool({ name: harmless, arguments: {} });
    assert.ok(Array.isArray(r.content) && r.content.length > 0);
  }
  const unknown = await client.callTool({ name: 'no_existe_e2e', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, 'Herramienta desconocida: no_existe_e2e');
  await client.ping();
  await client.close();
  assert.deepEqual(errors, []);
});

test('a wrong key is refused before MCP starts', async () => {
  const client = new Client({ name: 'intruso', version: '0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { requestInit: { headers: { 'X-Api-Key': 'mala' } } });
  await assert.rejects(client.connect(transport));
  const raw = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'X-Api-Key': 'mala' }, body: '{}' });
  assert.equal(raw.status, 401);
  assert.deepEqual(await raw.json(), { error: 'clave inválida' });
});

test('a per-AI key gives its name to the connection list', async () => {
  const token = await panelToken();
  const made = await panelPost('/panel/ia-claves', { accion: 'nueva', nombre: 'E2E', permisos: 'pantalla' }, token);
  assert.equal(made.status, 200);
  assert.match(made.json.clave, /^vt_[0-9a-f]{48}$/);
  const { client, errors } = await connect({ Authorization: `Bearer ${made.json.clave}` }, 'cliente-e2e');
  await client.listTools();
  await client.close();
  assert.deepEqual(errors, []);
  const cx = await (await fetch(`${base}/panel/conexiones`, { headers: { 'X-Panel-Token': token } })).json();
  const mine = cx.conexiones.find((c) => c.id === 'E2E · local MCP');
  assert.ok(mine, JSON.stringify(cx.conexiones));
  assert.equal(mine.cliente, 'cliente-e2e 1.2.3');
  assert.deepEqual(cx.claves.map((k) => k.nombre), ['E2E']);
  assert.equal(JSON.stringify(cx).includes(made.json.clave), false);

  // Paused, the same key no longer connects.
  await panelPost('/panel/ia-claves', { accion: 'pausar', nombre: 'E2E' }, token);
  const r = await fetch(`${base}/api/tools`, { headers: { 'X-Api-Key': made.json.clave } });
  assert.equal(r.status, 401);
});

test('the stop route answers and then ends the process with code 0', async () => {
  const r = await fetch(`${base}/api/_stop`, { method: 'POST', headers: { 'X-Api-Key': localKey } });
  assert.equal(r.status, 200);
  assert.deepEqual(await r.json(), { ok: true });
  const end = await exited;
  assert.deepEqual(end, { code: 0, signal: null });
  assert.ok(existsSync(join(cfgDir, 'detenido-por-ti.flag')));
});
