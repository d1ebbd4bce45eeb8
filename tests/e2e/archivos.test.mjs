// The file, command and system tools answered through /mcp of the running agent, called by the
// official MCP client on a temporary tree; every text checked against what the tool gives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectMCP, startAgent } from './agente.mjs';

const pad = (n) => String(n).padStart(2, '0');
// Local time as the file results write it: 2025-03-09 14:05:00.
function fecha(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
// Maps as the tools write them: keys sorted, one blank of indentation.
function jsonTxt(v) {
  const sorted = (x) => (Array.isArray(x) ? x.map(sorted)
    : x && typeof x === 'object' ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, sorted(x[k])])) : x);
  return JSON.stringify(sorted(v), null, 1);
}
const text = (t) => ({ content: [{ type: 'text', text: t }] });
const error = (t) => ({ content: [{ type: 'text', text: 'Error: ' + t }], isError: true });

describe('file, command and system tools through /mcp', () => {
  let agent, client, errors, D;
  const call = async (name, args = {}) => {
    const r = await client.callTool({ name, arguments: args });
    // Only what the agent sent: the SDK adds nothing else to a tool result.
    const out = { content: r.content };
    if (r.isError) out.isError = true;
    return out;
  };

  before(async () => {
    // Both migration markers set, so the start keeps the switches as written.
    agent = await startAgent({
      config: { device_name: 'pc-de-prueba', confirm_borrar: false, confirm_comandos: false, confirm_v23: true, confirm_v24: true },
    });
    ({ client, errors } = await connectMCP(agent, { 'X-Api-Key': agent.localKey }));
    D = path.join(agent.home, 'datos');
    fs.mkdirSync(D);
  });

  after(async () => {
    if (client) await client.close();
    if (agent) await agent.stop();
  });

  test('the eighteen tools are listed in their order', async () => {
    const names = (await client.listTools()).tools.map((t) => t.name);
    const mine = ['listar_carpeta', 'leer_archivo', 'escribir_archivo', 'crear_carpeta', 'mover_archivo', 'copiar_archivo',
      'borrar', 'info_archivo', 'buscar_archivos', 'ejecutar_comando', 'info_sistema', 'volumen', 'portapapeles_leer',
      'portapapeles_escribir', 'hablar', 'notificar', 'energia', 'despertar_pc'];
    const at = names.indexOf('listar_carpeta');
    assert.ok(at >= 0, names.join(' '));
    assert.deepEqual(names.slice(at, at + mine.length), mine);
  });

  test('escribir_archivo creates the folder, appends, decodes base64 and refuses bad base64', async () => {
    const f = path.join(D, 'notas', 'a.txt');
    assert.deepEqual(await call('escribir_archivo', { ruta: f, contenido: 'Hola ñandú\n' }), text(`Guardado ${f} (13 bytes)`));
    assert.deepEqual(await call('escribir_archivo', { ruta: f, contenido: '¿qué tal?', agregar: true }), text(`Guardado ${f} (11 bytes)`));
    assert.equal(fs.readFileSync(f, 'utf8'), 'Hola ñandú\n¿qué tal?');
    const bin = path.join(D, 'bytes.bin');
    const all = Buffer.from([...Array(256).keys()]);
    assert.deepEqual(await call('escribir_archivo', { ruta: bin, contenido: all.toString('base64'), es_base64: true }),
      text(`Guardado ${bin} (256 bytes)`));
    assert.deepEqual(fs.readFileSync(bin), all);
    const bad = path.join(D, 'malo.bin');
    assert.deepEqual(await call('escribir_archivo', { ruta: bad, contenido: 'no es base64!', es_base64: true }), error('base64 inválido'));
    assert.equal(fs.existsSync(bad), false);
  });

  test('leer_archivo answers text, base64 JSON, an image item, and its errors', async () => {
    // A leading ~ names the agent's home.
    assert.deepEqual(await call('leer_archivo', { ruta: '~/datos/notas/a.txt' }), text('Hola ñandú\n¿qué tal?'));
    const bin = path.join(D, 'bytes.bin');
    const all = fs.readFileSync(bin);
    assert.deepEqual(await call('leer_archivo', { ruta: bin }),
      text(jsonTxt({ ruta: bin, bytes: 256, base64: all.toString('base64') })));
    // Mode "texto" reads any file as text, made valid UTF-8.
    const t = (await call('leer_archivo', { ruta: bin, modo: 'texto' })).content[0].text;
    assert.equal(t.slice(0, 3), '\u0000\u0001\u0002');
    assert.ok(t.includes('\uFFFD'));
    const png = path.join(D, 'punto.png');
    const bytes = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de', 'hex');
    fs.writeFileSync(png, bytes);
    assert.deepEqual(await call('leer_archivo', { ruta: png }), {
      content: [{ type: 'image', data: bytes.toString('base64'), mimeType: 'image/png' }, { type: 'text', text: png }],
    });
    assert.deepEqual(await call('leer_archivo', { ruta: D }), error('es una carpeta; usa listar_carpeta'));
    const none = path.join(D, 'no-existe.txt');
    assert.deepEqual(await call('leer_archivo', { ruta: none }), error(`stat ${none}: No such file or directory`));
  });

  test('listar_carpeta lists in name order with its records, the total beyond the limit and null when empty', async () => {
    fs.mkdirSync(path.join(D, 'vacía'));
    fs.writeFileSync(path.join(D, 'cero.txt'), '');
    const names = fs.readdirSync(D).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    const rec = (n) => {
      const st = fs.statSync(path.join(D, n));
      const it = { nombre: n, tipo: st.isDirectory() ? 'carpeta' : 'archivo' };
      if (st.isFile() && st.size > 0) it.bytes = st.size;
      it.modificado = fecha(st.mtimeMs);
      return it;
    };
    // The records keep their field order; the outer map is sorted.
    const want = (n) => '{\n "elementos": ' + (n ? JSON.stringify(names.slice(0, n).map(rec), null, 1).replace(/\n/g, '\n ') : 'null') +
      ',\n "ruta": ' + JSON.stringify(D) + ',\n "total": ' + names.length + '\n}';
    assert.deepEqual(await call('listar_carpeta', { ruta: D }), text(want(names.length)));
    assert.deepEqual(await call('listar_carpeta', { ruta: D, limite: 2 }), text(want(2)));
    assert.deepEqual(await call('listar_carpeta', { ruta: D, limite: 0 }), text(want(0)));
    const vacia = path.join(D, 'vacía');
    assert.deepEqual(await call('listar_carpeta', { ruta: vacia }), text(jsonTxt({ elementos: null, ruta: vacia, total: 0 })));
    const roots = JSON.parse((await call('listar_carpeta')).content[0].text);
    assert.deepEqual(Object.keys(roots), ['unidades']);
    assert.equal(roots.unidades[0], '/');
  });

  test('crear_carpeta, copiar_archivo and mover_archivo say where things went', async () => {
    const dest = path.join(D, 'copias', 'aquí');
    assert.deepEqual(await call('crear_carpeta', { ruta: dest }), text('Carpeta lista: ' + dest));
    const a = path.join(D, 'notas', 'a.txt');
    // Into an existing folder under its own name.
    assert.deepEqual(await call('copiar_archivo', { origen: a, destino: dest }), text(`Copiado a ${dest}/a.txt (1 archivos)`));
    assert.equal(fs.readFileSync(path.join(dest, 'a.txt'), 'utf8'), 'Hola ñandú\n¿qué tal?');
    // A folder with its subfolders, counting the files.
    fs.mkdirSync(path.join(D, 'arbol', 'sub1'), { recursive: true });
    fs.mkdirSync(path.join(D, 'arbol', 'sub2'));
    for (const f of ['uno.txt', 'sub1/dos.txt', 'sub2/tres.TXT']) fs.writeFileSync(path.join(D, 'arbol', f), f);
    const copia = path.join(D, 'arbol-copia');
    assert.deepEqual(await call('copiar_archivo', { origen: path.join(D, 'arbol'), destino: copia }), text(`Copiado a ${copia} (3 archivos)`));
    assert.equal(fs.readFileSync(path.join(copia, 'sub2', 'tres.TXT'), 'utf8'), 'sub2/tres.TXT');
    // Onto itself the file would be emptied: refused, the file intact.
    assert.deepEqual(await call('copiar_archivo', { origen: a, destino: path.dirname(a) }), error('el origen y el destino son el mismo archivo'));
    assert.equal(fs.readFileSync(a, 'utf8'), 'Hola ñandú\n¿qué tal?');
    assert.deepEqual(await call('copiar_archivo', { origen: path.join(D, 'arbol'), destino: path.join(D, 'arbol', 'sub1') }),
      error('no se puede copiar una carpeta dentro de sí misma'));

    const moved = path.join(D, 'movido.txt');
    assert.deepEqual(await call('mover_archivo', { origen: path.join(dest, 'a.txt'), destino: moved }), text('Movido a ' + moved));
    assert.equal(fs.existsSync(path.join(dest, 'a.txt')), false);
    assert.deepEqual(await call('mover_archivo', { origen: moved, destino: dest }), text(`Movido a ${dest}/movido.txt`));
    assert.equal(fs.readFileSync(path.join(dest, 'movido.txt'), 'utf8'), 'Hola ñandú\n¿qué tal?');
  });

  test('info_archivo gives the details of a file and of a folder', async () => {
    const f = path.join(D, 'arbol', 'uno.txt');
    const st = fs.statSync(f);
    assert.deepEqual(await call('info_archivo', { ruta: f }),
      text(jsonTxt({ ruta: f, carpeta: false, bytes: 7, modificado: fecha(st.mtimeMs) })));
    const dir = path.join(D, 'arbol');
    const ds = fs.statSync(dir);
    assert.deepEqual(await call('info_archivo', { ruta: dir }),
      text(jsonTxt({ ruta: dir, carpeta: true, bytes: ds.size, modificado: fecha(ds.mtimeMs) })));
  });

  test('buscar_archivos matches any letter case, walks in name order, stops at the limit, null for nothing', async () => {
    const root = path.join(D, 'arbol');
    const found = [path.join(root, 'sub1', 'dos.txt'), path.join(root, 'sub2', 'tres.TXT'), path.join(root, 'uno.txt')];
    assert.deepEqual(await call('buscar_archivos', { carpeta: root, patron: '*.TXT' }), text(jsonTxt({ carpeta: root, encontrados: found })));
    assert.deepEqual(await call('buscar_archivos', { carpeta: root, patron: '*.txt', limite: 2 }),
      text(jsonTxt({ carpeta: root, encontrados: found.slice(0, 2) })));
    // Folders match like files; the root itself comes first.
    assert.deepEqual(await call('buscar_archivos', { carpeta: root, patron: '[as]*' }),
      text(jsonTxt({ carpeta: root, encontrados: [root, path.join(root, 'sub1'), path.join(root, 'sub2')] })));
    assert.deepEqual(await call('buscar_archivos', { carpeta: root, patron: '*.pdf' }), text(jsonTxt({ carpeta: root, encontrados: null })));
    assert.deepEqual(await call('buscar_archivos', { carpeta: root, patron: '[*.txt' }), text(jsonTxt({ carpeta: root, encontrados: null })));
  });

  test('borrar (confirm_borrar off) sends to the trash with its record, removes for good, never a whole drive', async () => {
    const f = path.join(D, 'cero.txt');
    assert.deepEqual(await call('borrar', { ruta: f }), text('Enviado a la Papelera: ' + f));
    assert.equal(fs.existsSync(f), false);
    const trash = path.join(agent.home, '.local', 'share', 'Trash');
    assert.ok(fs.existsSync(path.join(trash, 'files', 'cero.txt')));
    const info = fs.readFileSync(path.join(trash, 'info', 'cero.txt.trashinfo'), 'utf8');
    assert.match(info, /^\[Trash Info\]\nPath=\/.*\/datos\/cero\.txt\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
    const tree = path.join(D, 'arbol-copia');
    assert.deepEqual(await call('borrar', { ruta: tree, permanente: true }), text('Borrado permanentemente: ' + tree));
    assert.equal(fs.existsSync(tree), false);
    assert.deepEqual(await call('borrar', { ruta: '/' }), error('no se permite borrar una unidad completa'));
    const none = path.join(D, 'no-existe');
    assert.deepEqual(await call('borrar', { ruta: none }), error(`lstat ${none}: No such file or directory`));
  });

  test('ejecutar_comando answers the exit code and the output, or the background process', async () => {
    assert.deepEqual(await call('ejecutar_comando', { comando: 'printf "hola ñandú\\n"; echo a stderr >&2; exit 3' }),
      text('Código de salida: 3\nhola ñandú\na stderr\n'));
    assert.deepEqual(await call('ejecutar_comando', { comando: 'true' }), text('Código de salida: 0\n'));
    const marca = path.join(D, 'fondo.txt');
    const r = await call('ejecutar_comando', { comando: `echo listo > '${marca}'`, esperar: false });
    assert.match(r.content[0].text, /^Iniciado en segundo plano, PID \d+$/);
    assert.equal(r.isError, undefined);
    const end = Date.now() + 10000;
    while (!(fs.existsSync(marca) && fs.readFileSync(marca, 'utf8') === 'listo\n') && Date.now() < end) await new Promise((ok) => setTimeout(ok, 50));
    assert.equal(fs.readFileSync(marca, 'utf8'), 'listo\n');
  });

  test('info_sistema answers the summary with its fields in their order', async () => {
    const r = await call('info_sistema');
    assert.equal(r.isError, undefined);
    const s = JSON.parse(r.content[0].text);
    assert.deepEqual(Object.keys(s), ['equipo', 'usuario', 'windows', 'cpu', 'nucleos', 'uso_cpu', 'ram_total_gb', 'ram_libre_gb',
      'encendida_desde', 'discos', 'bateria', 'red']);
    assert.equal(s.equipo, os.hostname());
    assert.equal(s.usuario, os.userInfo().username);
    assert.ok(Number.isInteger(s.nucleos) && s.nucleos > 0);
    assert.ok(Number.isInteger(s.uso_cpu) && s.uso_cpu >= 0 && s.uso_cpu <= 100);
    assert.ok(s.ram_total_gb > 0 && s.ram_libre_gb >= 0 && s.ram_libre_gb <= s.ram_total_gb);
    for (const gb of [s.ram_total_gb, s.ram_libre_gb]) assert.equal(Math.round(gb * 10) / 10, gb);
    assert.match(s.encendida_desde, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.ok(Array.isArray(s.discos) && s.discos.length > 0);
    for (const d of s.discos) assert.deepEqual(Object.keys(d), ['unidad', 'total_gb', 'libre_gb']);
    assert.equal(s.discos[0].unidad, '/');
    assert.ok(s.bateria === 'sin batería' || JSON.stringify(Object.keys(s.bateria)) === '["porcentaje","estado"]', JSON.stringify(s.bateria));
    assert.ok(s.red === null || s.red.every((a) => JSON.stringify(Object.keys(a)) === '["nombre","mac","ip","velocidad"]'));
  });

  test('no side errors on the client', () => {
    assert.deepEqual(errors, []);
  });
});
