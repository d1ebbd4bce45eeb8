#!/usr/bin/env bash
# Starts the agent and Debian's nginx (same JSON body for /ping) on free loopback ports in a
# temporary home, then runs bench/servidor_http.mjs against both. Needs a build in build/ and
# `npm ci` in tests/e2e.
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${VANTO_AGENT:-build/vanto-control-windows}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_ping() {
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/ping" >/dev/null && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

ap=$(free_port)
np=$(free_port)
key=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$tmp/home/.config/VantoControlWindows" "$tmp/run" "$tmp/nginx"
chmod 700 "$tmp/run"
printf '{"port":%s,"local_key":"%s"}' "$ap" "$key" > "$tmp/home/.config/VantoControlWindows/config.json"
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_RUNTIME_DIR="$tmp/run" "$agent" >/dev/null 2>&1 &
pids+=($!)

cat > "$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$np;
    location = /ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"app":"vanto-control-windows","version":"2.9.3"}\n';
    }
  }
}
EOF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)

wait_ping "$ap"
wait_ping "$np"
node bench/servidor_http.mjs "$ap" "$np" "$key"
