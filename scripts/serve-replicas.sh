#!/usr/bin/env bash
# Starts N kelm-server replicas (sharing one voices folder) behind Debian's
# nginx on loopback, and stops them all when it exits (SIGTERM, SIGINT, or
# nginx ending). No root needed: nginx runs with its own prefix, pid file and
# logs in a run folder.
#   scripts/serve-replicas.sh N [--listen PORT] -- KELM-SERVER OPTIONS...
#   e.g. scripts/serve-replicas.sh 2 --listen 8080 -- -m model.kelm --vocab vocab.json --voices voices/
# Prints "replica I pid PID port PORT" per replica, then "nginx on http://127.0.0.1:PORT".
# KELM_SERVER names the server program (default: BUILD_DIR/tools/kelm-server).
set -euo pipefail
source "$(dirname "$0")/common.sh"

usage() { echo "usage: $0 N [--listen PORT] -- KELM-SERVER OPTIONS..." >&2; exit 2; }

[ $# -ge 1 ] && [[ "$1" =~ ^[1-9][0-9]?$ ]] || usage
REPLICAS="$1"; shift
LISTEN=8080
if [ "${1:-}" = "--listen" ]; then
  [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
  LISTEN="$2"; shift 2
fi
[ "${1:-}" = "--" ] && shift
SERVER="${KELM_SERVER:-$BUILD_DIR/tools/kelm-server}"
NGINX="${KELM_NGINX:-/usr/sbin/nginx}"
STARTUP_SECONDS=120

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/kelm-replicas.XXXXXX")"
pids=()
nginx_pid=""

stop_all() {
  trap - EXIT INT TERM
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  if [ -z "${KELM_KEEP_RUN_DIR:-}" ]; then rm -rf "$RUN_DIR"; else echo "logs kept in $RUN_DIR" >&2; fi
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The port a replica printed once bound.
replica_port() {
  local log="$1" deadline=$((SECONDS + STARTUP_SECONDS)) line
  while [ $SECONDS -lt $deadline ]; do
    line="$(grep -m1 -o 'listening on http://[^ ]*' "$log" 2>/dev/null || true)"
    if [ -n "$line" ]; then echo "${line##*:}"; return 0; fi
    sleep 0.1
  done
  echo "a replica did not start; its log:" >&2; cat "$log" >&2; return 1
}

wait_healthy() {
  local port="$1" deadline=$((SECONDS + STARTUP_SECONDS))
  while [ $SECONDS -lt $deadline ]; do
    curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$port/health" && return 0
    sleep 0.2
  done
  echo "the replica on port $port never became healthy" >&2; return 1
}

# The CPUs this script may run on, one per line.
allowed_cpus() {
  local range
  for range in $(awk '/^Cpus_allowed_list/ { gsub(",", " ", $2); print $2 }' /proc/self/status); do
    if [[ "$range" == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}

# Each replica computes on its own share of those CPUs: a server runs as many
# stages at once as its threads' teams fit on the cores it sees, so replicas
# that all saw every core would crowd the same ones.
mapfile -t CPUS < <(allowed_cpus)
SHARE=$(( ${#CPUS[@]} / REPLICAS ))
replica_cpus() {
  local first=$(( ($1 - 1) * SHARE )) list
  list="${CPUS[*]:$first:$SHARE}"
  echo "${list// /,}"
}

ports=()
for i in $(seq 1 "$REPLICAS"); do
  pinning=()
  [ "$SHARE" -gt 0 ] && pinning=(taskset -c "$(replica_cpus "$i")")
  "${pinning[@]}" "$SERVER" "$@" --host 127.0.0.1 --port 0 2> "$RUN_DIR/replica-$i.log" > /dev/null &
  pids+=($!)
done
for i in $(seq 1 "$REPLICAS"); do ports+=("$(replica_port "$RUN_DIR/replica-$i.log")"); done
for port in "${ports[@]}"; do wait_healthy "$port"; done

mkdir -p "$RUN_DIR/temp"
user_line=""
if [ "$(id -u)" -eq 0 ]; then
  # A root master runs its workers as nobody: let them reach the temp folders.
  chmod 755 "$RUN_DIR"
  chown nobody "$RUN_DIR/temp"
  user_line="user nobody nogroup;"
fi
upstreams=""
for port in "${ports[@]}"; do upstreams+="    server 127.0.0.1:$port max_fails=1 fail_timeout=10s;"$'\n'; done
cat > "$RUN_DIR/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $RUN_DIR/nginx.pid;
error_log $RUN_DIR/nginx-error.log warn;
events { worker_connections 512; }
http {
  access_log $RUN_DIR/nginx-access.log;
  client_body_temp_path $RUN_DIR/temp/body;
  proxy_temp_path $RUN_DIR/temp/proxy;
  fastcgi_temp_path $RUN_DIR/temp/fastcgi;
  uwsgi_temp_path $RUN_DIR/temp/uwsgi;
  scgi_temp_path $RUN_DIR/temp/scgi;
  client_max_body_size 21m;
  upstream kelm {
$upstreams    keepalive 16;
  }
  server {
    listen 127.0.0.1:$LISTEN;
    location / {
      proxy_pass http://kelm;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      # Audio goes to the client as it is produced.
      proxy_buffering off;
      proxy_read_timeout 300s;
      # A replica that is down, or draining (503), hands the request to the next.
      # Speech has no side effects, so a refused POST may be retried.
      proxy_next_upstream error timeout http_503 non_idempotent;
    }
  }
}
CONF
"$NGINX" -q -t -p "$RUN_DIR" -c "$RUN_DIR/nginx.conf" -e "$RUN_DIR/nginx-error.log"
"$NGINX" -p "$RUN_DIR" -c "$RUN_DIR/nginx.conf" -e "$RUN_DIR/nginx-error.log" -g "daemon off;" &
nginx_pid=$!
for i in $(seq 1 "$REPLICAS"); do echo "replica $i pid ${pids[$((i - 1))]} port ${ports[$((i - 1))]}"; done
echo "nginx on http://127.0.0.1:$LISTEN (run folder $RUN_DIR)"
wait "$nginx_pid" || true
nginx_pid=""
