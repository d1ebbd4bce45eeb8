// The real agent in a private home on a free loopback port, and the two ways an AI reaches it:
// the official MCP client on /mcp and plain POSTs to /api/<tool>.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const agentBin = process.env.VANTO_AGENT || path.join(repo, 'build', 'vanto-control-windows');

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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// Starts the agent with HOME and the XDG folders in a fresh temporary folder; `config` holds the
// settings written into config.json before the start, beside the port and the local key.
export async function startAgent({
  config = { device_id: 'prueba1', device_name: 'pc-de-prueba' },
  localKey = 'clave-local-de-prueba',
  prefix = 'vtagente-',
} = {}) {
  const root = process.env.VANTO_TEST_TMP || os.tmpdir();
  const home = fs.mkdtempSync(path.join(root, prefix));
  const configHome = path.join(home, '.config');
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const dir = path.join(configHome, 'VantoControlWindows');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ ...config, port, local_key: localKey }), { mode: 0o600 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: configHome, XDG_RUNTIME_DIR: runtime };
  const agent = {
    proc: null, home, port, localKey, cfgDir: dir, cfgFile: path.join(dir, 'config.json'), stderr: '',
    // Resolves with { code, signal } once the current process has ended.
    exit: null,
    base: () => 'http://127.0.0.1:' + agent.port,
    readCfg: () => JSON.parse(fs.readFileSync(agent.cfgFile, 'utf8')),
    running: () => agent.proc !== null && agent.proc.exitCode === null && agent.proc.signalCode === null,
    // Resolves with the exit code once the process has ended.
    ended: () => agent.exit.then((e) => e.code),
    async kill(signal = 'SIGKILL') {
      if (agent.running()) agent.proc.kill(signal);
      await agent.exit;
    },
    async start(args = []) {
      const proc = spawn(agentBin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
      agent.proc = proc;
      agent.exit = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
      proc.stderr.on('data', (d) => { agent.stderr += d; });
      await waitFor(async () => {
        if (proc.exitCode !== null) throw new Error('el agente terminó: ' + agent.stderr);
        const r = await fetch(agent.base() + '/ping');
        return r.ok;
      }, 'el agente en el puerto ' + agent.port, 15000);
    },
    // The same home and port, a new process (and so a new panel token).
    async restart() {
      await agent.kill();
      await agent.start();
    },
    async stop(signal = 'SIGKILL') {
      if (agent.proc) await agent.kill(signal);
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

// The official MCP client over Streamable HTTP with the given headers; `errors` gathers what the
// client reports on the side. The abort of the client's own event-stream request when the test
// closes it before that request was answered is the client's doing, not the agent's.
export async function connectMCP(agent, headers, name = 'vanto-e2e') {
  const errors = [];
  const client = new Client({ name, version: '1.2.3' });
  client.onerror = (e) => {
    if (e?.name !== 'AbortError') errors.push(e);
  };
  const transport = new StreamableHTTPClientTransport(new URL(agent.base() + '/mcp'), { requestInit: { headers } });
  await client.connect(transport);
  return { client, errors };
}

// One tool run through the plain tool API with the local key; the parsed reply
// ({ content: [...], isError? }).
export async function callAPI(agent, name, args = {}) {
  const r = await fetch(agent.base() + '/api/' + name, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + agent.localKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (r.status !== 200) throw new Error('/api/' + name + ' respondió ' + r.status + ': ' + (await r.text()));
  return r.json();
}
