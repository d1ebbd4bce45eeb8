# Sourced: makes sure a session D-Bus and the accessibility bus (AT-SPI2) are there, so that the
# controls of windows can be read on a bare X server as on a desktop, and tells the toolkits to
# expose their windows. VANTO_ATSPI_PIDS holds what was started; vanto_atspi_stop stops it.
vanto_atspi_start() {
  VANTO_ATSPI_PIDS=""
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
    local out
    out=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1) || return 0
    export DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$out" | sed -n 1p)
    VANTO_ATSPI_PIDS=$(printf '%s\n' "$out" | sed -n 2p)
  fi
  unset NO_AT_BRIDGE
  export GTK_MODULES=gail:atk-bridge QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
  local launcher
  for launcher in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher \
                  /usr/lib/at-spi2/at-spi-bus-launcher; do
    [ -x "$launcher" ] && break
  done
  vanto_atspi_up() {
    dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1
  }
  # The session bus may start the launcher itself when asked; where it cannot, it is started here.
  if ! vanto_atspi_up && [ -x "$launcher" ]; then
    "$launcher" --launch-immediately >/dev/null 2>&1 &
    VANTO_ATSPI_PIDS="$VANTO_ATSPI_PIDS $!"
    for _ in $(seq 1 100); do vanto_atspi_up && break; sleep 0.05; done
  fi
}
vanto_atspi_stop() {
  [ -n "${VANTO_ATSPI_PIDS:-}" ] && kill $VANTO_ATSPI_PIDS 2>/dev/null || true
  VANTO_ATSPI_PIDS=""
}
