// The real agent in a private home on a free port, and headless Chromium to open its panel.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const agentBin = process.env.VANTO_AGENT || path.join(repo, 'build', 'vanto-control-windows');
export const artifacts = path.join(here, 'artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error('no llegó: ' + what + (last instanceof Error ? ' (' + last.message + ')' : ''));
}

// Starts the agent with HOME and the XDG folders in a fresh temporary folder and the port written
// into config.json before the start.
export async function startAgent() {
  const root = process.env.VANTO_TEST_TMP || os.tmpdir();
  const home = fs.mkdtempSync(path.join(root, 'vtpanel-'));
  const config = path.join(home, '.config');
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const dir = path.join(config, 'VantoControlWindows');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  const localKey = 'clave-local-de-prueba';
  fs.writeFileSync(path.join(dir, 'config.json'),
    JSON.stringify({ device_id: 'prueba1', device_name: 'pc-de-prueba', port, local_key: localKey }), { mode: 0o600 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: runtime };
  const agent = {
    proc: null, home, port, localKey, cfgFile: path.join(dir, 'config.json'), stderr: '',
    base: () => 'http://127.0.0.1:' + agent.port,
    readCfg: () => JSON.parse(fs.readFileSync(agent.cfgFile, 'utf8')),
    // Resolves with the exit code once the process has ended.
    ended: () => (agent.proc.exitCode !== null || agent.proc.signalCode !== null ? Promise.resolve(agent.proc.exitCode)
      : new Promise((r) => agent.proc.once('exit', (code) => r(code)))),
    async kill() {
      const ended = agent.ended();
      agent.proc.kill('SIGKILL');
      await ended;
    },
    async start(args = []) {
      const proc = spawn(agentBin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
      agent.proc = proc;
      proc.stderr.on('data', (d) => { agent.stderr += d; });
      await waitFor(async () => {
        if (proc.exitCode !== null) throw new Error('el agente terminó: ' + agent.stderr);
        const r = await fetch(agent.base() + '/ping');
        return r.ok;
      }, 'el agente en el puerto ' + agent.port);
    },
    // The same home and port, a new process (and so a new panel token).
    async restart() {
      await agent.kill();
      await agent.start();
    },
    async stop() {
      if (agent.proc) await agent.kill();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await agent.start();
  } catch (e) {
    await agent.stop();
    throw e;
  }
  return agent;
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.VANTO_CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

// Opens the panel in a new page that accepts every confirmation and keeps the console's errors.
export async function openPanel(browser, agent) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(agent.base() + '/');
  // The first state has arrived once the version note is written.
  await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
  return { page, errors };
}

export async function showGroup(page, name) {
  await page.locator('#grupos button', { hasText: name }).first().click();
}

// One JSON-RPC call to /mcp with a bearer key; returns the HTTP status and the parsed body.
export async function mcpCall(agent, key, method, params = {}) {
  const r = await fetch(agent.base() + '/mcp', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: 'Bearer ' + key },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const text = await r.text();
  let body = null;
  try { body = JSON.parse(text); } catch { body = text; }
  return { status: r.status, body };
}
