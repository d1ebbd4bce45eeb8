// Reads the results that scripts/bench.sh left in one folder and prints the side-by-side table:
// each line the agent's figure, the peer's figure and their ratio (agent / peer: below 1 means the
// agent takes less time or memory). A figure that could not be measured shows "n/a" and why.
//
//   node tabla.mjs RESULTS_DIR
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
const load = (name) => {
  const p = join(dir, name);
  if (!existsSync(p)) return null;
  try {
    return JSON.parse(readFileSync(p, "utf8"));
  } catch {
    return null;
  }
};

// Google Benchmark JSON: an aggregate (median, p95) of a benchmark run once per repetition, in ms.
function gbAggregate(doc, name, agg) {
  if (!doc) return { why: "not run" };
  const rows = doc.benchmarks.filter((b) => (b.run_name ?? b.name).split("/")[0] === name);
  const skipped = rows.find((b) => b.error_occurred);
  if (skipped) return { why: skipped.error_message };
  const row = rows.find((b) => b.aggregate_name === agg);
  if (!row) return { why: "no result" };
  return { v: toMs(row.real_time, row.time_unit), unit: "ms" };
}
// Google Benchmark JSON: the median of a counter (in ms) over the repetitions.
function gbCounter(doc, name, counter, unit = "ms") {
  if (!doc) return { why: "not run" };
  const rows = doc.benchmarks.filter((b) => (b.run_name ?? b.name).split("/")[0] === name);
  const skipped = rows.find((b) => b.error_occurred);
  if (skipped) return { why: skipped.error_message };
  // A single run (no repetitions) has no aggregate: its one row is the figure.
  const row = rows.find((b) => b.aggregate_name === "median") ?? (rows.length === 1 ? rows[0] : null);
  if (!row || row[counter] == null) return { why: "no result" };
  return { v: row[counter], unit };
}
// Google Benchmark JSON: ns per call as one thread sees it, at a thread count.
function gbPerCall(doc, name, threads) {
  if (!doc) return { why: "not run" };
  const row = doc.benchmarks.find((b) => b.name.split("/")[0] === name && b.threads === threads && !b.aggregate_name);
  if (!row) return { why: "no result" };
  if (row.error_occurred) return { why: row.error_message };
  return { v: toMs(row.real_time, row.time_unit) * 1e6, unit: "ns" };
}
function toMs(v, unit) {
  return { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[unit] * v;
}
// vanto_bench: one iteration runs the 30 orders; per order in us.
function perOrder(name) {
  const doc = load("vanto.json");
  if (!doc) return { why: "not run" };
  const row = doc.benchmarks.find((b) => b.name.split("/")[0] === name && !b.aggregate_name);
  if (!row) return { why: "no result" };
  return { v: (toMs(row.real_time, row.time_unit) * 1e3) / 30, unit: "us" };
}
function load_(name, key, scale, unit) {
  const d = load(name);
  if (!d) return { why: "not run" };
  if (d.error) return { why: d.error };
  if (d.errors > 0) return { v: d[key] * scale, unit, note: `${d.errors} errors` };
  return { v: d[key] * scale, unit };
}
function mcp(part, key) {
  const d = load("mcp.json");
  if (!d) return { why: "not run" };
  if (!d[part]) return { why: "no result" };
  if (d[part].error) return { why: d[part].error };
  return { v: d[part][key], unit: "ms" };
}
function mem(key) {
  const d = load("memoria.json");
  if (!d || d[key] == null) return { why: d?.[key + "_why"] ?? "not run" };
  return { v: d[key] / 1024, unit: "MiB" };
}

function rafaga(key) {
  const d = load("rafaga.json");
  if (!d || d[key] == null) return { why: "not run" };
  const errs = d.llamadas?.errors;
  return { v: d[key] / 1024, unit: "MiB", note: errs ? `${errs} errors` : undefined };
}
const nRafaga = load("rafaga.json")?.conexiones ?? 256;

const q = load("calidad.json") ?? {};
const qText = `q${q.calidad ?? 70}`;
const qv = q.ffmpeg_qv != null ? ` -q:v ${q.ffmpeg_qv}` : "";

const rows = [
  ["1 capture + JPEG 1920x1080 " + qText + ", p50", gbAggregate(load("disparo.json"), "BM_capturaJPEG", "median"),
   "ffmpeg -f x11grab -frames:v 1" + qv, gbAggregate(load("procesos.json"), "BM_ffmpeg_x11grab", "median")],
  ["1 capture + JPEG 1920x1080 " + qText + ", p50", gbAggregate(load("disparo.json"), "BM_capturaJPEG", "median"),
   "import -window root -quality " + (q.calidad ?? 70), gbAggregate(load("procesos.json"), "BM_import_root", "median")],
  ["1 captura_pantalla via callTool, full size, p50", gbAggregate(load("disparo.json"), "BM_capturaPantallaReal", "median"),
   "bare capture + JPEG", gbAggregate(load("disparo.json"), "BM_capturaJPEG", "median")],
  ["1 captura_pantalla via callTool, default (1366 wide), p50", gbAggregate(load("disparo.json"), "BM_capturaPantallaDefecto", "median"),
   "bare capture + JPEG", gbAggregate(load("disparo.json"), "BM_capturaJPEG", "median")],
  ["1 captura_pantalla via callTool, full size, p50", gbAggregate(load("disparo.json"), "BM_capturaPantallaReal", "median"),
   "ffmpeg -f x11grab -frames:v 1" + qv, gbAggregate(load("procesos.json"), "BM_ffmpeg_x11grab", "median")],
  ["1 captura_pantalla via callTool, full size, p50", gbAggregate(load("disparo.json"), "BM_capturaPantallaReal", "median"),
   "import -window root -quality " + (q.calidad ?? 70), gbAggregate(load("procesos.json"), "BM_import_root", "median")],
  ["2 captura_pantalla via /mcp (SDK), p50", mcp("captura_pantalla", "p50_ms"),
   "ffmpeg -f x11grab -frames:v 1", gbAggregate(load("procesos.json"), "BM_ffmpeg_x11grab", "median")],
  ["2 captura_pantalla via /mcp (SDK), p95", mcp("captura_pantalla", "p95_ms"),
   "ffmpeg -f x11grab -frames:v 1", gbAggregate(load("procesos.json"), "BM_ffmpeg_x11grab", "p95")],
  ["3 callTool trivial tool, 1 thread, per call", gbPerCall(load("callTool.json"), "BM_callTool", 1),
   "the tool's function called directly", gbPerCall(load("directo.json"), "BM_directo", 1)],
  ["3 callTool trivial tool, 64 threads, wall/call", gbPerCall(load("callTool.json"), "BM_callTool", 64),
   "the tool's function called directly", gbPerCall(load("directo.json"), "BM_directo", 64)],
  ["3 callTool trivial tool, AI, remote gates on (200 apps, 200 folders)", gbPerCall(load("remoto.json"), "BM_remotoPuertas", 1),
   "the same call with those gates empty", gbPerCall(load("remoto.json"), "BM_remotoPuertasVacias", 1)],
  ["4 /ping p50, 1 connection", load_("ping_agente_1.json", "p50_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ping_nginx_1.json", "p50_us", 1, "us")],
  ["4 /ping p99, 1 connection", load_("ping_agente_1.json", "p99_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ping_nginx_1.json", "p99_us", 1, "us")],
  ["4 /ping p50, 64 connections", load_("ping_agente_64.json", "p50_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ping_nginx_64.json", "p50_us", 1, "us")],
  ["4 /ping p99, 64 connections", load_("ping_agente_64.json", "p99_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ping_nginx_64.json", "p99_us", 1, "us")],
  ["5 tools/call posicion_mouse (SDK), p50", mcp("trivial", "p50_ms"),
   "xdotool getmouselocation", gbAggregate(load("procesos.json"), "BM_xdotool_posicion", "median")],
  ["5 tools/call posicion_mouse (SDK), p95", mcp("trivial", "p95_ms"),
   "xdotool getmouselocation", gbAggregate(load("procesos.json"), "BM_xdotool_posicion", "p95")],
  ["5 tools/call posicion_mouse (SDK), p50", mcp("trivial", "p50_ms"),
   "MCP ping, same client", mcp("ping", "p50_ms")],
  ["6 peak RSS, idle agent", mem("agente_reposo_kb"), "nginx idle, 1 worker (master + worker)", mem("nginx_reposo_kb")],
  ["6 peak RSS, after 10,000 tool calls", mem("agente_tras_kb"), "nginx, 1 worker, after 10,000 requests", mem("nginx_tras_kb")],
  ["7 vantoHandle, 30 fixed-family orders, per order", perOrder("BM_vantoHandle"),
   "their tool calls through callTool straight", perOrder("BM_herramientasDirectas")],
  [`8 peak RSS during ${nRafaga} concurrent captura_pantalla`, rafaga("pico_kb"), "the agent's RSS before the burst", rafaga("antes_kb")],
  [`8 RSS 2 s after ${nRafaga} concurrent captura_pantalla`, rafaga("despues_kb"), "the agent's RSS before the burst", rafaga("antes_kb")],
  ["9 ui_controles, GTK window of ~200 controls, p50", gbAggregate(load("uia.json"), "BM_uiControles", "median"),
   "plain libatspi walk in C (the floor)", gbAggregate(load("uia.json"), "BM_atspiC", "median")],
  ["9 ui_controles, GTK window of ~200 controls, p50", gbAggregate(load("uia.json"), "BM_uiControles", "median"),
   "python3 + pyatspi, a process per call", gbAggregate(load("uia.json"), "BM_pyatspi", "median")],
  ["10 /ping p50, beside 2,000 idle connections", load_("ociosas_ping_agente.json", "p50_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ociosas_ping_nginx.json", "p50_us", 1, "us")],
  ["10 /ping p99, beside 2,000 idle connections", load_("ociosas_ping_agente.json", "p99_us", 1, "us"),
   "nginx (workers auto), same JSON", load_("ociosas_ping_nginx.json", "p99_us", 1, "us")],
  ["10 panel page p50, beside 2,000 idle connections", load_("ociosas_panel_agente.json", "p50_us", 1, "us"),
   "nginx (workers auto), same page", load_("ociosas_panel_nginx.json", "p50_us", 1, "us")],
  ["10 panel page p99, beside 2,000 idle connections", load_("ociosas_panel_agente.json", "p99_us", 1, "us"),
   "nginx (workers auto), same page", load_("ociosas_panel_nginx.json", "p99_us", 1, "us")],
  ["11 read the screen aloud without a model (capture 1366 wide, OCR, reply), p50",
   gbAggregate(load("pantalla.json"), "BM_leerPantallaSinModelo", "median"),
   "tesseract IMAGE stdout -l spa on the same capture as PNG", gbAggregate(load("pantalla.json"), "BM_tesseractAMano", "median")],
  ["12 ver_video frame step (capture, thumbnail, difference, keep) at 1100 px, p50; target under 10%",
   gbAggregate(load("veloz.json"), "BM_pasoVideo", "median"), "the recorder's frame interval", { v: 160, unit: "ms" }],
  ["12 ver_video 3 s at 10 fps, CPU time, p50; target at most 1/3",
   gbCounter(load("veloz.json"), "BM_verVideoCPU", "cpu_ms"),
   "ffmpeg -f x11grab -t 3 -r 10 into 30 JPEG files, CPU time", gbCounter(load("veloz.json"), "BM_ffmpegCPU", "cpu_ms")],
  ["13 dibujar_en_pantalla: call to its marks on the screen, p50; target under 150 ms",
   gbAggregate(load("marcas.json"), "BM_dibujoVisible", "median"),
   "a running client maps a shaped window with the same rectangle", gbAggregate(load("marcas.json"), "BM_ventanaDeUnCliente", "median")],
  ["14 live viewer frame loop at 1280 wide, frames per second; target at least 2",
   gbCounter(load("visor.json"), "BM_visorBucle", "cuadros_por_s", "/s"), "the viewer's period", { v: 2, unit: "/s" }],
  ["14 live viewer CPU per frame; target under 1/2",
   gbCounter(load("visor.json"), "BM_visorBucle", "cpu_ms_por_cuadro"),
   "ffmpeg -f x11grab -r 2 MJPEG at 1280 wide, CPU per frame", gbCounter(load("visor.json"), "BM_ffmpegMJPEG", "cpu_ms_por_cuadro")],
];

const fmt = (f) => {
  if (f.why) return "n/a";
  const v = f.v;
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${f.unit}${f.note ? " (" + f.note + ")" : ""}`;
};
const ratio = (a, b) => {
  if (a.why || b.why || !b.v) return "n/a";
  // Same quantity, possibly different units: bring both to the agent's unit first.
  const scale = { ns: 1e-6, us: 1e-3, ms: 1, MiB: 1, "/s": 1 };
  return ((a.v * scale[a.unit]) / (b.v * scale[b.unit])).toFixed(2);
};

const head = ["measure", "agent", "peer", "peer figure", "ratio"];
const body = rows.map(([what, a, peer, b]) => [what, fmt(a), peer, fmt(b), ratio(a, b)]);
const widths = head.map((h, i) => Math.max(h.length, ...body.map((r) => r[i].length)));
const line = (r) => "| " + r.map((c, i) => c.padEnd(widths[i])).join(" | ") + " |";
console.log(line(head));
console.log("|" + widths.map((w) => "-".repeat(w + 2)).join("|") + "|");
for (const r of body) console.log(line(r));

const notes = [];
rows.forEach(([what, a, peer, b]) => {
  if (a.why) notes.push(`${what}: agent figure not measured: ${a.why}`);
  if (b.why) notes.push(`${what}: peer (${peer}) not measured: ${b.why}`);
});
if (q.calidad_estimada) {
  notes.push(`JPEG quality as ImageMagick reads it: agent ${q.calidad_estimada.agente ?? "?"}, ffmpeg ${q.calidad_estimada.ffmpeg ?? "?"}, import ${q.calidad_estimada.import ?? "?"}, captura_pantalla ${q.calidad_estimada.mcp ?? "?"}`);
}
if (q.bytes) {
  const kb = (n) => (n ? `${Math.round(n / 1024)} KiB` : "?");
  notes.push(`JPEG sizes of one shot: agent ${kb(q.bytes.agente)}, ffmpeg ${kb(q.bytes.ffmpeg)}, import ${kb(q.bytes.import)}, captura_pantalla ${kb(q.bytes.mcp)}`);
}
for (const who of ["agente", "nginx"]) {
  const d = load(`ociosas_ping_${who}.json`);
  if (d && d.idle) notes.push(`idle connections still open after the /ping run: ${who === "agente" ? "agent" : "nginx"} ${d.idle_open} of ${d.idle}`);
}
for (const n of [...new Set(notes)]) console.log("  - " + n);
