// /ping latency of the agent's server beside nginx serving the same JSON body, with 1 and 64
// keep-alive connections, and a tools/call round trip through the official MCP client.
// Run through bench/servidor_http.sh, which starts both servers.
import { connect } from 'node:net';
import { createRequire } from 'node:module';
import { resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [agentPort, nginxPort, key] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
const perConn = Number(process.env.BENCH_REQUESTS || 4000);

// One keep-alive connection sending GET /ping one after another; returns latencies in µs.
function runConnection(port, n) {
  return new Promise((ok, fail) => {
    const lat = [];
    const s = connect(port, '127.0.0.1');
    s.setNoDelay(true);
    let buf = Buffer.alloc(0), t0 = 0n, left = n;
    const send = () => {
      t0 = process.hrtime.bigint();
      s.write('GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    };
    s.on('connect', send);
    s.on('error', fail);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString().toLowerCase();
        const m = head.match(/content-length: (\d+)/);
        const len = m ? Number(m[1]) : 0;
        if (buf.length < end + 4 + len) return;
        buf = buf.subarray(end + 4 + len);
        lat.push(Number(process.hrtime.bigint() - t0) / 1000);
        if (--left === 0) {
          s.end();
          return ok(lat);
        }
        send();
      }
    });
  });
}

async function measure(port, conns) {
  await Promise.all(Array.from({ length: conns }, () => runConnection(port, 200)));  // warm-up
  const t = process.hrtime.bigint();
  const all = (await Promise.all(Array.from({ length: conns }, () => runConnection(port, perConn)))).flat();
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  all.sort((a, b) => a - b);
  const q = (p) => all[Math.min(all.length - 1, Math.floor(p * all.length))];
  return { p50: q(0.5), p99: q(0.99), rps: all.length / secs };
}

const fmt = (v) => v.toFixed(1).padStart(8);
console.log('server   conns   p50 µs   p99 µs      req/s');
const rows = {};
for (const conns of [1, 64]) {
  for (const [name, port] of [['agent', agentPort], ['nginx', nginxPort]]) {
    const r = await measure(port, conns);
    rows[`${name}${conns}`] = r;
    console.log(`${name.padEnd(8)} ${String(conns).padStart(5)} ${fmt(r.p50)} ${fmt(r.p99)} ${r.rps.toFixed(0).padStart(10)}`);
  }
}
for (const conns of [1, 64]) {
  const a = rows[`agent${conns}`], n = rows[`nginx${conns}`];
  console.log(`ratio agent/nginx, ${conns} conn: p50 ${(a.p50 / n.p50).toFixed(2)}x, p99 ${(a.p99 / n.p99).toFixed(2)}x, throughput ${(n.rps / a.rps).toFixed(2)}x`);
}

// tools/call round trip through the SDK client (the SDK is installed for the e2e tests).
const req = createRequire(resolve(here, '../tests/e2e/package.json'));
const { Client } = await import(pathToFileURL(req.resolve('@modelcontextprotocol/sdk/client/index.js')));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(req.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js')));
const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${agentPort}/mcp`), { requestInit: { headers: { 'X-Api-Key': key } } }));
const tools = (await client.listTools()).tools.map((t) => t.name);
const tool = ['posicion_mouse', 'info_pantalla'].find((n) => tools.includes(n)) || 'no_existe';
const lat = [];
for (let i = 0; i < 1000; i++) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: tool, arguments: {} });
  lat.push(Number(process.hrtime.bigint() - t) / 1000);
}
await client.close();
lat.sort((a, b) => a - b);
console.log(`tools/call of ${tool} through the MCP client: p50 ${lat[500].toFixed(1)} µs, p99 ${lat[990].toFixed(1)} µs`);
console.log(`ratio tools/call p50 / agent /ping p50 (1 conn): ${(lat[500] / rows.agent1.p50).toFixed(2)}x`);
