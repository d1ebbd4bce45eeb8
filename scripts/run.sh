#!/usr/bin/env bash
# Installs what is missing, builds, and starts the agent on 127.0.0.1:8765 (its configured port).
# Without an X display the agent gets a virtual desktop of its own (Xvfb with openbox).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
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
  curl -fsS -m 1 http://127.0.0.1:8765/ping >/dev/null 2>&1 && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  echo "VANTO CONTROL WINDOWS corre (pid $pid): panel en http://127.0.0.1:8765/"
else
  echo "El agente terminó enseguida (¿ya corre otro, o quedó detenido por ti? usa: build/vanto-control-windows /iniciar)"
fi
