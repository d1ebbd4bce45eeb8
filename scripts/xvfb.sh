# Sourced: starts Xvfb with openbox on a free display number and exports DISPLAY.
# VANTO_XVFB_PIDS holds what to stop; vanto_xvfb_stop stops it.
vanto_xvfb_start() {
  local geom=${1:-1920x1080x24} n
  for n in $(seq 90 190); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break
  done
  Xvfb ":$n" -screen 0 "$geom" -nolisten tcp +extension RANDR >/dev/null 2>&1 &
  VANTO_XVFB_PIDS="$!"
  for _ in $(seq 1 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
  export DISPLAY=":$n"
  openbox >/dev/null 2>&1 &
  VANTO_XVFB_PIDS="$VANTO_XVFB_PIDS $!"
  sleep 0.3
}
vanto_xvfb_stop() {
  [ -n "${VANTO_XVFB_PIDS:-}" ] && kill $VANTO_XVFB_PIDS 2>/dev/null || true
  VANTO_XVFB_PIDS=""
}
