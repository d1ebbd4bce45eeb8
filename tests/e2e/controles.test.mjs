// An AI uses the controls of a real GTK window by name through /mcp of the running agent (the
// accessibility bus reads and acts), reads the screen as text, runs Python with a time limit and
// drives a real Chromium window by keyboard.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectMCP, repo, startAgent, waitFor } from './agente.mjs';

const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const fixture = path.join(repo, 'tests', 'desktop', 'ventana_gtk.py');
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
const skip = !process.env.DISPLAY ? 'sin DISPLAY (hace falta Xvfb)'
  : !process.env.DBUS_SESSION_BUS_ADDRESS ? 'sin bus de accesibilidad (scripts/atspi.sh)' : false;

function run(cmd, args) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const p = { proc, out: '' };
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => { p.out += d; });
  proc.stderr.on('data', (d) => { p.out += d; });
  p.exit = new Promise((r) => proc.once('exit', r));
  p.kill = async (signal = 'SIGKILL') => {
    if (proc.exitCode === null && proc.signalCode === null) {
      try { process.kill(-proc.pid, signal); } catch { proc.kill(signal); }
      await p.exit;
    }
  };
  return p;
}

const text = (r) => r.content.map((c) => c.text).join('');

// A display of this file's own (Xvfb with openbox): the other whole-process files click on their
// windows at the same time, and windows of ours must never cover theirs.
async function ownDisplay() {
  let n = 200;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
  const xvfb = run('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp']);
  await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 'Xvfb :' + n);
  process.env.DISPLAY = `:${n}`;
  const wm = run('openbox', []);
  await new Promise((r) => setTimeout(r, 300));
  // Ended with SIGTERM, Xvfb removes its socket and lock file.
  return { stop: async () => { await wm.kill(); await xvfb.kill('SIGTERM'); } };
}

describe('controles por nombre a través de /mcp', { skip }, () => {
  let agent, mcp, gtk, display;
  const title = `Ventana MCP GTK ${process.pid}`;
  const call = (name, args) => mcp.client.callTool({ name, arguments: args });

  before(async () => {
    display = await ownDisplay();
    gtk = run(python, [fixture, title]);
    await waitFor(() => gtk.out.includes('lista'), 'la ventana GTK', 15000);
    agent = await startAgent();
    mcp = await connectMCP(agent, { Authorization: 'Bearer ' + agent.localKey });
  });
  after(async () => {
    if (gtk) await gtk.kill();
    if (mcp) await mcp.client.close();
    if (agent) await agent.stop();
    if (display) await display.stop();
  });

  test('the tools are listed in their order', async () => {
    const names = (await mcp.client.listTools()).tools.map((t) => t.name);
    const at = (n) => names.indexOf(n);
    assert.ok(at('soltar_todo') >= 0 && at('ui_controles') === at('soltar_todo') + 1, names.join(','));
    assert.deepEqual(names.slice(at('ui_controles'), at('ui_controles') + 5),
      ['ui_controles', 'ui_accion', 'navegador', 'blender_script', 'ejecutar_python']);
    assert.ok(at('pantalla_en_texto') > at('ejecutar_python'));
  });

  test('lists the window\'s controls and acts on them by name', async () => {
    const r = await waitFor(async () => {
      const x = await call('ui_controles', { ventana: title });
      return x.isError ? null : x;
    }, 'los controles de la ventana');
    const listing = JSON.parse(text(r));
    assert.equal(listing.ventana, title);
    const byName = Object.fromEntries(listing.controles.map((c) => [c.nombre, c]));
    assert.equal(byName.Aceptar.tipo, 'Button');
    assert.equal(byName.Clave.tipo, 'Edit');
    assert.equal(byName.Recordar.tipo, 'CheckBox');

    assert.equal(text(await call('ui_accion', { ventana: title, nombre: 'Aceptar', accion: 'invocar' })),
      `invocado: «Aceptar» (Button) en «${title}»`);
    await waitFor(() => gtk.out.includes('pulsado'), 'el botón pulsado');
    await call('ui_accion', { ventana: title, nombre: 'Clave', accion: 'escribir', texto: 'Contraseña ñ€' });
    await waitFor(() => gtk.out.includes('texto: Contraseña ñ€'), 'el texto en el campo');
    assert.equal(text(await call('ui_accion', { ventana: title, nombre: 'Clave', accion: 'leer' })),
      `valor: Contraseña ñ€: «Clave» (Edit) en «${title}»`);
  });

  test('reads the screen as text', async () => {
    const t = text(await call('pantalla_en_texto', { ventana: title }));
    assert.match(t, /^Pantalla: \d+x\d+\. Mouse en -?\d+,-?\d+\.\n/);
    assert.ok(t.includes(`Ventana «${title}». Controles visibles:\n`), t);
    assert.ok(t.includes('- CheckBox «Recordar» en '), t);
  });

  test('runs Python and ends it at its time limit', async () => {
    assert.equal(text(await call('ejecutar_python', { codigo: 'print(6 * 7)' })), 'Python terminó (código 0).\n42');
    const t0 = Date.now();
    const r = await call('ejecutar_python', { codigo: 'import time\nprint("voy", flush=True)\ntime.sleep(60)', tiempo_max: 5 });
    assert.equal(text(r), 'Python terminó (código -1).\nvoy');
    assert.ok(Date.now() - t0 < 20000);
  });

  test('drives the browser', { skip: chromium ? false : 'chromium no está instalado' }, async () => {
    const dir = mkdtempSync(path.join(process.env.VANTO_TEST_TMP || os.tmpdir(), 'vtnav-'));
    const page = (name, t) => {
      const p = path.join(dir, name);
      writeFileSync(p, `<!doctype html><title>${t}</title><h1>${t}</h1>`);
      return 'file://' + p;
    };
    const a = page('a.html', 'Uno MCP'), b = page('b.html', 'Dos MCP');
    const args = ['--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-gpu', '--password-store=basic', '--no-default-browser-check', '--user-data-dir=' + path.join(dir, 'perfil'),
      '--window-position=500,40', '--window-size=700,500', a];
    if (process.getuid?.() === 0) args.unshift('--no-sandbox');
    const browser = run(chromium, args);
    try {
      const titles = async () => text(await call('listar_ventanas', {}));
      await waitFor(async () => (await titles()).includes('Uno MCP'), 'la ventana de chromium', 30000);
      assert.equal(text(await call('navegador', { accion: 'ir', url: b })), 'Navegador: ir ' + b);
      await waitFor(async () => (await titles()).includes('Dos MCP'), 'la nueva dirección', 10000);
    } finally {
      await browser.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
