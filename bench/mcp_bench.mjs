// Round trips through the official MCP client against the agent's /mcp: a whole captura_pantalla
// at the real screen size, a trivial tool, and the protocol's own ping (the floor of the
// transport). Prints one JSON object with the percentiles in milliseconds.
//
//   node mcp_bench.mjs --url http://127.0.0.1:PORT/mcp --key KEY [--captures 40] [--calls 500]
//                      [--sample FILE (receives the last image, to read its quality)]
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

// The client comes from the whole-process tests' package (tests/e2e, after `npm ci` there).
const req = createRequire(new URL("../tests/e2e/package.json", import.meta.url));
const sdk = (p) => import(pathToFileURL(req.resolve("@modelcontextprotocol/sdk/" + p)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const opts = { captures: 40, calls: 500, warmup: 10, tool: "posicion_mouse" };
for (let i = 2; i + 1 < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const url = new URL(opts.url);
if (!/^127\./.test(url.hostname)) throw new Error("only loopback addresses");

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
  return { n: s.length, p50_ms: at(50), p95_ms: at(95), p99_ms: at(99), mean_ms: s.reduce((a, b) => a + b, 0) / s.length };
}

async function timed(n, fn) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await fn();
    out.push(performance.now() - t0);
  }
  return out;
}

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${opts.key}` } },
});
const client = new Client({ name: "vanto-bench", version: "1.0.0" });
await client.connect(transport);

const captureArgs = { ancho_max: 0, calidad: 70 };
let imageBytes = 0;
let lastImage = null;
const captura = async () => {
  const r = await client.callTool({ name: "captura_pantalla", arguments: captureArgs });
  const img = r.content?.find((c) => c.type === "image");
  if (r.isError || !img) throw new Error("captura_pantalla: " + JSON.stringify(r.content?.[0] ?? r).slice(0, 300));
  lastImage = Buffer.from(img.data, "base64");
  imageBytes = lastImage.length;
};
const trivial = async () => {
  const r = await client.callTool({ name: opts.tool, arguments: {} });
  if (r.isError) throw new Error(opts.tool + ": " + JSON.stringify(r.content?.[0] ?? r).slice(0, 300));
};
const ping = () => client.ping();

const result = {};
const tryPart = async (name, n, fn) => {
  try {
    await timed(Number(opts.warmup), fn);
    result[name] = stats(await timed(Number(n), fn));
  } catch (e) {
    result[name] = { error: String(e.message ?? e) };
  }
};
await tryPart("captura_pantalla", opts.captures, captura);
if (result.captura_pantalla && !result.captura_pantalla.error) result.captura_pantalla.image_bytes = imageBytes;
if (opts.sample && lastImage) writeFileSync(opts.sample, lastImage);
await tryPart("trivial", opts.calls, trivial);
result.trivial.tool = opts.tool;
await tryPart("ping", opts.calls, ping);
await client.close();
console.log(JSON.stringify(result));
