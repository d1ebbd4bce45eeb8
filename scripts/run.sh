#!/usr/bin/env bash
# Installs what is missing, builds, and starts the agent on its configured port (8765 unless
# config.json says otherwise), then says truthfully what came of it: running with its panel, already
# running, running without a server because the port is another program's, or stopped at once.
# Without an X display the agent gets a virtual desktop of its own (Xvfb with openbox).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

# The configuration folder as the agent finds it.
if [ -n "${XDG_CONFIG_HOME:-}" ] && [ "${XDG_CONFIG_HOME:0:1}" = / ]; then
  cfgdir="$XDG_CONFIG_HOME/VantoControlWindows"
elif [ -n "${HOME:-}" ]; then
  cfgdir="$HOME/.config/VantoControlWindows"
else
  cfgdir="${TMPDIR:-/tmp}/VantoControlWindows"
fi
port=8765
if [ -f "$cfgdir/config.json" ]; then
  p=$(sed -n 's/^[[:space:]]*"port":[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$cfgdir/config.json" | head -n 1)
  if [ -n "$p" ] && [ "$p" -ge 1 ] && [ "$p" -le 65535 ]; then port=$p; fi
fi
panel="http://127.0.0.1:$port/"

ours() { curl -fsS -m 1 "http://127.0.0.1:$port/ping" 2>/dev/null | grep -q '"app":"vanto-control-windows"'; }
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if ours; then
  echo "VANTO CONTROL WINDOWS ya corre: panel en $panel"
  exit 0
fi
if taken; then
  echo "El puerto $port lo usa otro programa: el agente correría sin servidor (ni panel ni MCP)."
  echo "Cambia \"port\" en $cfgdir/config.json o cierra ese programa, y vuelve a lanzar scripts/run.sh."
  exit 1
fi

if [ -z "${DISPLAY:-}" ]; then
  . scripts/xvfb.sh
  vanto_xvfb_start 1920x1080x24
  echo "No había pantalla: el agente usa un escritorio virtual propio (Xvfb con openbox) en $DISPLAY."
fi
# Controls of windows are read through the accessibility bus: started here when it is missing.
. scripts/atspi.sh
vanto_atspi_start
nohup build/vanto-control-windows "$@" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 50); do
  ours && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done

if ours && kill -0 "$pid" 2>/dev/null; then
  echo "VANTO CONTROL WINDOWS corre (pid $pid): panel en $panel"
  echo "MCP: http://127.0.0.1:$port/mcp con la cabecera \"Authorization: Bearer <clave>\" (la clave está en el panel, tarjeta \"Red local\")."
elif kill -0 "$pid" 2>/dev/null; then
  echo "El agente corre (pid $pid) pero sin servidor: no responde en el puerto $port (¿lo tomó otro programa?)."
  echo "Cambia \"port\" en $cfgdir/config.json y reinícialo: kill $pid; scripts/run.sh"
elif [ -f "$cfgdir/detenido-por-ti.flag" ] && [ $# -eq 0 ]; then
  echo "El agente se detuvo enseguida: lo detuviste tú (\"Detener agente\" o /stop) y sigue detenido hasta el próximo arranque de la PC."
  echo "Para arrancarlo ya: scripts/run.sh /iniciar"
else
  echo "El agente se detuvo enseguida (pid $pid). Si ya corre otra copia sin servidor, deténla primero; para ver por qué, ejecútalo a mano: build/vanto-control-windows /iniciar"
fi
