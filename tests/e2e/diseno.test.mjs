// Through /mcp of the running agent: a 2D design drawn by the real Chromium, a 3D design with the
// fake Blender (the whole script run over a stand-in bpy), and the keep-awake tool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connectMCP, repo, startAgent } from './agente.mjs';

let agent, client;

before(async () => {
  process.env.VANTO_BLENDER = path.join(repo, 'tests', 'fakes', 'blender');
  agent = await startAgent({ prefix: 'vt-diseno-' });
  ({ client } = await connectMCP(agent, { 'X-Api-Key': agent.localKey }, 'diseno-e2e'));
});

after(async () => {
  if (client) await client.close().catch(() => {});
  if (agent) await agent.stop('SIGTERM');
});

const texto = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const disenos = () => path.join(agent.home, 'Documents', 'VANTO Diseños');

test('the design and keep-awake tools stand in their places of the listing', async () => {
  const names = (await client.listTools()).tools.map((t) => t.name);
  const i3 = names.indexOf('diseno_3d');
  assert.ok(i3 >= 0);
  assert.equal(names[i3 + 1], 'diseno_2d');
  assert.ok(names.indexOf('mantener_despierto') > i3 + 1);
  assert.ok(names.indexOf('mantener_despierto') < names.indexOf('ui_controles'));
});

test('an SVG becomes a PNG of its size drawn by Chromium', async () => {
  const svg = '<svg viewBox="0 0 512 256"><circle cx="256" cy="128" r="100" fill="#08f"/></svg>';
  const r = await client.callTool({ name: 'diseno_2d', arguments: { codigo: svg, nombre: 'logo e2e', pdf: true } });
  assert.ok(!r.isError, texto(r));
  const png = path.join(disenos(), 'logo e2e.png');
  assert.match(texto(r), new RegExp('PNG: .*logo e2e\\.png'));
  const b = fs.readFileSync(png);
  assert.equal(b.readUInt32BE(16), 512);
  assert.equal(b.readUInt32BE(20), 256);
  const img = r.content.find((c) => c.type === 'image');
  assert.equal(img.mimeType, 'image/png');
  assert.equal(Buffer.from(img.data, 'base64').compare(b), 0);
  assert.equal(fs.readFileSync(path.join(disenos(), 'logo e2e.pdf')).subarray(0, 5).toString(), '%PDF-');
});

test('a 3D design is saved, exported and previewed', async () => {
  const r = await client.callTool({
    name: 'diseno_3d',
    arguments: { codigo: 'bpy.ops.mesh.primitive_cube_add(size=2)', nombre: 'pieza', exportar: 'stl,glb' },
  });
  assert.ok(!r.isError, texto(r));
  assert.match(texto(r), /^Guardado: .*pieza\.blend\nExportado: .*pieza\.stl, .*pieza\.glb\nobjetos=1/);
  assert.ok(fs.existsSync(path.join(disenos(), 'pieza.blend')));
  assert.ok(r.content.some((c) => c.type === 'image' && c.mimeType === 'image/png'));
});

test('the PC is kept awake and let go', async () => {
  let r = await client.callTool({ name: 'mantener_despierto', arguments: { accion: 'estado' } });
  assert.equal(texto(r), 'La PC duerme normal.');
  r = await client.callTool({ name: 'mantener_despierto', arguments: { accion: 'activar' } });
  assert.equal(texto(r), 'Listo. La PC está despierta hasta que se quite.');
  r = await client.callTool({ name: 'mantener_despierto', arguments: { accion: 'activar', minutos: 30 } });
  assert.match(texto(r), /^Listo\. La PC está despierta hasta las \d\d:\d\d\.$/);
  r = await client.callTool({ name: 'mantener_despierto', arguments: { accion: 'desactivar' } });
  assert.equal(texto(r), 'Listo. La PC duerme normal.');
});
