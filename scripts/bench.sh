#!/usr/bin/env bash
# The benchmarks, side by side with what a user would run instead, in one run on this machine:
# builds in release mode, starts the agent and nginx on free loopback ports under a virtual
# desktop of its own (1920x1080), and prints one table of figures, peers' figures and ratios
# (bench/README.md says what each line measures). Nothing here is asserted; CI only builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
BUILD_DIR=build-release BUILD_TYPE=Release scripts/build.sh -DVANTO_TESTS=OFF -DVANTO_BENCH=ON
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
bin=$root/build-release
reps=${VANTO_BENCH_REPS:-30}
calidad=70

work=$(mktemp -d /tmp/vanto-bench.XXXXXX)
res=$work/resultados
mkdir -p "$res"
agent_pid=""
nginx_pids=""
xmsg_pids=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  for p in $nginx_pids; do kill -QUIT "$p" 2>/dev/null || true; done
  for p in $xmsg_pids; do kill "$p" 2>/dev/null || true; done
  for p in $agent_pid $nginx_pids $xmsg_pids; do wait "$p" 2>/dev/null || true; done
  vanto_xvfb_stop 2>/dev/null || true
  vanto_atspi_stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "== $*" >&2; }
free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
# Peak resident memory (VmHWM, kB) of a process and its children.
peak_kb() {
  local total=0 p kb
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    kb=$(awk '/^VmHWM:/{print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
wait_http() {
  local i
  for i in $(seq 1 100); do
    curl -fsS -m 1 -o /dev/null "http://127.0.0.1:$1/ping" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- the desktop: a wallpaper with soft gradients and a few windows with text, like a real one
step "escritorio virtual 1920x1080"
. scripts/xvfb.sh
vanto_xvfb_start 1920x1080x24
convert -seed 7 -size 1920x1080 plasma:fractal -blur 0x12 "$work/fondo.png"
display -window root "$work/fondo.png" || true
for i in 1 2 3; do
  xmessage -geometry 700x300+$((i * 300))+$((i * 180)) -title "ventana $i" \
    "$(seq 1 12 | sed "s/^/Linea de texto de la ventana $i, numero /")" >/dev/null 2>&1 &
  xmsg_pids="$xmsg_pids $!"
done
sleep 0.5

# ---- the agent on a free port, under a home of its own; its key is written plain, as an older
# file would hold it, and the agent rewrites it protected at start-up
port=$(free_port)
key=$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')
home=$work/home
mkdir -p "$home/.config/VantoControlWindows" "$home/.local/share" "$home/.cache" "$work/run"
chmod 700 "$home/.config/VantoControlWindows" "$work/run"
printf '{"port": %d, "local_key": "%s"}\n' "$port" "$key" >"$home/.config/VantoControlWindows/config.json"
chmod 600 "$home/.config/VantoControlWindows/config.json"
step "agente en 127.0.0.1:$port"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
  XDG_RUNTIME_DIR=$work/run "$bin/vanto-control-windows" >"$work/agente.log" 2>&1 &
agent_pid=$!
agent_ok=1
wait_http "$port" || { agent_ok=0; echo "el agente no respondió en /ping (ver su salida abajo)" >&2; cat "$work/agente.log" >&2 || true; }

# ---- nginx serving the agent's own /ping reply, byte for byte, with the same media type
nport=$(free_port)
ping_body=$(curl -fsS -m 2 "http://127.0.0.1:$port/ping" 2>/dev/null || echo '{"app":"vanto-control-windows","version":"2.9.3"}')
ping_type=$(curl -fsS -m 2 -o /dev/null -w '%{content_type}' "http://127.0.0.1:$port/ping" 2>/dev/null || echo 'application/json; charset=utf-8')
# The panel page as the agent serves it (with this run's token), for nginx to serve the same bytes.
mkdir -p "$work/pagina"
curl -fsS -m 2 -H "Host: 127.0.0.1" -o "$work/pagina/panel.html" "http://127.0.0.1:$port/" 2>/dev/null || true
# nginx's workers drop root: they may pass through the run's folder to the page, and no further.
chmod 711 "$work"
chmod 755 "$work/pagina"
chmod 644 "$work/pagina/panel.html" 2>/dev/null || true
# Debian's nginx with its default worker count for the latency lines, and one with a single worker
# for the memory lines (summed peaks of many workers would count their shared pages many times).
nginx_start() {  # name workers -> sets nginx_port and the pid in nginx_pids
  local ng=$work/$1
  nginx_port=$(free_port)
  mkdir -p "$ng"
  cat >"$ng/nginx.conf" <<EOF
worker_processes $2;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ng/body;
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
  uwsgi_temp_path $ng/uwsgi;
  scgi_temp_path $ng/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping {
      default_type "$ping_type";
      return 200 '$ping_body';
    }
    location = / {
      root $work/pagina;
      default_type "text/html; charset=utf-8";
      try_files /panel.html =404;
    }
  }
}
EOF
  step "nginx ($1, $2 workers) en 127.0.0.1:$nginx_port"
  nginx -e "$ng/error.log" -p "$ng" -c "$ng/nginx.conf" -g 'daemon off;' &
  nginx_last=$!
  nginx_pids="$nginx_pids $nginx_last"
  wait_http "$nginx_port" || { echo "nginx no respondió" >&2; cat "$ng/error.log" >&2 || true; return 1; }
}
nginx_ok=1 nginx1_ok=1
nginx_start nginx auto || nginx_ok=0
nport=$nginx_port
nginx_start nginx1 1 || nginx1_ok=0
n1port=$nginx_port
n1pid=$nginx_last

# ---- 6: peak memory, idle and after 10,000 calls (first, so no other load inflates it)
step "memoria"
sleep 2
mcp_call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"posicion_mouse","arguments":{}}}'
{
  echo "{"
  if [ $agent_ok = 1 ]; then
    echo "\"agente_reposo_kb\": $(peak_kb "$agent_pid"),"
    "$bin/bench/carga" --port "$port" --path /mcp --method POST --body "$mcp_call" \
      --header "Authorization: Bearer $key" --conns 8 --requests 10000 --warmup 0 >"$res/llamadas.json" || true
    echo "\"agente_tras_kb\": $(peak_kb "$agent_pid"),"
  fi
  if [ $nginx1_ok = 1 ]; then
    echo "\"nginx_reposo_kb\": $(peak_kb "$n1pid"),"
    "$bin/bench/carga" --port "$n1port" --path /ping --conns 8 --requests 10000 --warmup 0 >/dev/null || true
    echo "\"nginx_tras_kb\": $(peak_kb "$n1pid"),"
  fi
  echo "\"llamadas\": $(cat "$res/llamadas.json" 2>/dev/null || echo null)"
  echo "}"
} >"$res/memoria.json"

# ---- 8: a burst of concurrent screenshots: the agent's peak and its resident memory afterwards,
# beside the idle agent's (right after the memory lines, before any other load)
step "ráfaga de capturas"
rafaga=${VANTO_BENCH_RAFAGA:-256}
cap_call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"captura_pantalla","arguments":{"ancho_max":0}}}'
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
{
  echo "{"
  if [ $agent_ok = 1 ]; then
    echo "\"conexiones\": $rafaga,"
    echo "\"antes_kb\": $(rss_kb "$agent_pid"),"
    # The peak counter starts again here, so that the lines above do not count.
    echo 5 >"/proc/$agent_pid/clear_refs" 2>/dev/null || true
    "$bin/bench/carga" --port "$port" --path /mcp --method POST --body "$cap_call" \
      --header "Authorization: Bearer $key" --conns "$rafaga" --requests "$rafaga" --warmup 0 --max-seconds 120 \
      >"$res/rafaga_llamadas.json" || true
    echo "\"pico_kb\": $(peak_kb "$agent_pid"),"
    sleep 2
    echo "\"despues_kb\": $(rss_kb "$agent_pid"),"
  fi
  echo "\"llamadas\": $(cat "$res/rafaga_llamadas.json" 2>/dev/null || echo null)"
  echo "}"
} >"$res/rafaga.json"

# ---- 1: capture and encode, the agent's road and the two programs a user would run
step "captura y JPEG"
VANTO_BENCH_CALIDAD=$calidad VANTO_BENCH_REPS=$reps VANTO_BENCH_MUESTRA=$work/agente.jpg \
  "$bin/bench/disparo_bench" --benchmark_out="$res/disparo.json" --benchmark_out_format=json >&2 || true
quality_of() { identify -format '%Q' "$1" 2>/dev/null || echo ""; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# ffmpeg's mjpeg takes a quantiser scale, not a 1-100 quality: take the scale whose file reads as
# the same quality as the agent's (ImageMagick estimates it from the quantisation tables).
target=$(quality_of "$work/agente.jpg")
target=${target:-$calidad}
best_qv=4 best_d=1000
for qv in 1 2 3 4 5 6 7 8 9 10; do
  ffmpeg -nostdin -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 \
    -c:v mjpeg -pix_fmt yuvj420p -q:v $qv "$work/cal.jpg" 2>/dev/null || continue
  q=$(quality_of "$work/cal.jpg")
  [ -n "$q" ] || continue
  d=$((q > target ? q - target : target - q))
  if [ $d -lt $best_d ]; then best_d=$d best_qv=$qv; fi
done
VANTO_BENCH_DIR=$work VANTO_BENCH_CALIDAD=$calidad VANTO_BENCH_FFMPEG_QV=$best_qv VANTO_BENCH_REPS=$reps \
  "$bin/bench/procesos_bench" --benchmark_out="$res/procesos.json" --benchmark_out_format=json >&2 || true

# ---- 3: the dispatcher's overhead on a trivial tool, and the same tool called straight
step "callTool"
"$bin/bench/callTool_bench" --benchmark_filter='^BM_callTool/' --benchmark_out="$res/callTool.json" \
  --benchmark_out_format=json >&2 || true
"$bin/bench/directo_bench" --benchmark_out="$res/directo.json" --benchmark_out_format=json >&2 || true
"$bin/bench/remoto_bench" --benchmark_out="$res/remoto.json" --benchmark_out_format=json >&2 || true

# ---- 7: the assistant's interpreter on its 30 fixed-family orders, beside their tool calls made straight
step "vantoHandle"
"$bin/bench/vanto_bench" --benchmark_out="$res/vanto.json" --benchmark_out_format=json >&2 || true

# ---- 9: the controls of a GTK window of about 200 controls through the accessibility bus: the
# agent's ui_controles, a plain libatspi walk in C (the floor) and python3 with pyatspi per call
step "ui_controles"
. scripts/atspi.sh
vanto_atspi_start
uia_title="Ventana de medida $$"
/usr/bin/python3 tests/desktop/ventana_gtk.py "$uia_title" 200 </dev/null >"$work/gtk.log" 2>&1 &
xmsg_pids="$xmsg_pids $!"
for _ in $(seq 1 100); do grep -q lista "$work/gtk.log" 2>/dev/null && break; sleep 0.1; done
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$work/run VANTO_BENCH_UIA_TITULO="$uia_title" \
  VANTO_BENCH_DIR_FUENTE=$root VANTO_BENCH_REPS=$reps \
  "$bin/bench/uia_bench" --benchmark_out="$res/uia.json" --benchmark_out_format=json >&2 || true

# ---- 10: reading the screen aloud without a model (capture, Tesseract, reply), beside tesseract by
# hand on the same capture saved as PNG
step "leer la pantalla sin modelo"
"$bin/bench/pantalla_bench" --benchmark_out="$res/pantalla.json" --benchmark_out_format=json >&2 || true

# ---- 4: /ping at 1 and 64 connections, the agent and nginx
step "/ping"
for target_name in agente nginx; do
  p=$port
  [ $target_name = nginx ] && p=$nport
  "$bin/bench/carga" --port "$p" --path /ping --conns 1 --requests 10000 --warmup 200 \
    >"$res/ping_${target_name}_1.json" || true
  "$bin/bench/carga" --port "$p" --path /ping --conns 64 --requests 32000 --warmup 20 \
    >"$res/ping_${target_name}_64.json" || true
done

# ---- 9: /ping and the panel page while 2,000 idle connections are held open (half of them
# stopped in the middle of a request head), the agent and nginx
step "2000 conexiones ociosas"
for target_name in agente nginx; do
  p=$port
  [ $target_name = nginx ] && p=$nport
  "$bin/bench/carga" --port "$p" --path /ping --conns 1 --requests 5000 --warmup 100 --idle 2000 --max-seconds 12 \
    >"$res/ociosas_ping_${target_name}.json" || true
  "$bin/bench/carga" --port "$p" --path / --conns 1 --requests 2000 --warmup 50 --idle 2000 --max-seconds 12 \
    >"$res/ociosas_panel_${target_name}.json" || true
done

# ---- 12: the change-only recorder: one frame step against its interval, and a 3 s recording's CPU
# time beside ffmpeg grabbing the same 3 s into JPEG files
step "ver_video"
"$bin/bench/veloz_bench" --benchmark_out="$res/veloz.json" --benchmark_out_format=json >&2 || true

# ---- 13: from a dibujar_en_pantalla call to its marks on the screen, beside a running client
# that maps a shaped window with the same rectangle
step "dibujar_en_pantalla"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$work/run \
  "$bin/bench/marcas_bench" --benchmark_out="$res/marcas.json" --benchmark_out_format=json >&2 || true

# ---- 14: the live viewer's frame loop for 10 s: frames per second and CPU per frame, beside ffmpeg
# grabbing at 2 frames per second and encoding MJPEG at 1280 wide
step "visor en vivo"
"$bin/bench/visor_bench" --benchmark_out="$res/visor.json" --benchmark_out_format=json >&2 || true

# ---- 2 and 5: whole tool calls through the official MCP client
step "cliente MCP"
if [ $agent_ok = 1 ]; then
  node bench/mcp_bench.mjs --url "http://127.0.0.1:$port/mcp" --key "$key" --captures "$reps" --calls 500 \
    --sample "$work/mcp.jpg" \
    >"$res/mcp.json" || echo '{"error": "el cliente MCP falló"}' >"$res/mcp.json"
fi

cat >"$res/calidad.json" <<EOF
{"calidad": $calidad, "ffmpeg_qv": $best_qv,
 "calidad_estimada": {"agente": "$(quality_of "$work/agente.jpg")", "ffmpeg": "$(quality_of "$work/ffmpeg.jpg")", "import": "$(quality_of "$work/import.jpg")", "mcp": "$(quality_of "$work/mcp.jpg")"},
 "bytes": {"agente": $(size_of "$work/agente.jpg"), "ffmpeg": $(size_of "$work/ffmpeg.jpg"), "import": $(size_of "$work/import.jpg"), "mcp": $(size_of "$work/mcp.jpg")}}
EOF

# ---- the table, with the machine it ran on
cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)
mem=$(awk '/^MemTotal:/{printf "%.1f GiB", $2/1048576}' /proc/meminfo)
{
  echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, $mem memory; load average $(cut -d" " -f1-3 /proc/loadavg) at the end; $(date -u +%Y-%m-%d)"
  echo
  node bench/tabla.mjs "$res"
} | tee "$bin/bench-tabla.txt"
rm -rf "$bin/bench-resultados"
cp -r "$res" "$bin/bench-resultados"
