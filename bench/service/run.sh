#!/usr/bin/env bash
# Authorize throughput and latency on loopback, next to a trivial Beast server measured in the
# same run; then again while 200 long-polls and 50 event streams are held open. Every answered
# decision must be in the audit chain afterwards.
#   bench/service/run.sh [seconds-per-run]   (default 10)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QM_BENCH_BUILD:-$ROOT/build-bench-svc}
SECS=${1:-10}
CONNS=${QM_BENCH_CONNECTIONS:-32}
WRK_THREADS=${QM_BENCH_WRK_THREADS:-2}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_DESKTOP=OFF \
  -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmoran-service bench_hello_server bench_service_tool >/dev/null

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }

# wrk summary: "<req/s> <p50> <p99> <requests>"
run_wrk() {
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" --latency "$@")
  echo "$out" >>"$WORK/wrk.log"
  local rps p50 p99 count
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  count=$(echo "$out" | awk '/requests in/ {print $1}')
  if [ -z "${EXPECT_REFUSALS:-}" ] && echo "$out" | grep -q "Non-2xx"; then
    echo "non-2xx answers:" >&2; echo "$out" >&2; exit 1
  fi
  echo "$rps $p50 $p99 $count"
}

HELLO_PORT=$(free_port)
"$BUILD/bench/service/bench_hello_server" "$HELLO_PORT" &
PIDS+=($!)
wait_http "http://127.0.0.1:$HELLO_PORT/"

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
DB="$WORK/velmoran.db"
"$BUILD/bench/service/bench_service_tool" seed "$DB" 100
SVC_PORT=$(free_port)
VELMORAN_PORT=$SVC_PORT VELMORAN_DB_PATH=$DB VELMORAN_LOG=warn \
  "$BUILD/service/velmoran-service" >"$WORK/service.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$SVC_PORT/health"
CONFIG="$XDG_DATA_HOME/dravimor-velmoran/config.json"
ADMIN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONFIG")
export VELMORAN_BENCH_TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["plugin_token"])' "$CONFIG")

read -r H_RPS H_P50 H_P99 _ < <(run_wrk "http://127.0.0.1:$HELLO_PORT/")
read -r R_RPS R_P50 R_P99 _ < <(EXPECT_REFUSALS=1 run_wrk -s "$ROOT/bench/service/rejected.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
read -r A_RPS A_P50 A_P99 A_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
read -r S_RPS S_P50 S_P99 S_N < <(CONNS=1 WRK_THREADS=1 run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")

"$BUILD/bench/service/bench_service_tool" hold "$SVC_PORT" "$ADMIN" "$VELMORAN_BENCH_TOKEN" 200 50 $((SECS + 3)) >"$WORK/hold.log" &
HOLD=$!
for _ in $(seq 100); do grep -q holding "$WORK/hold.log" 2>/dev/null && break; sleep 0.1; done
read -r L_RPS L_P50 L_P99 L_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
wait "$HOLD" || { cat "$WORK/hold.log"; echo "held waiters were not all answered"; exit 1; }

read -r _ ENTRIES _ CHAIN_OK < <("$BUILD/bench/service/bench_service_tool" chain "$DB")
read -r F_N F_P50 F_P99 F_MAX < <("$BUILD/bench/service/bench_service_tool" flush "$WORK" 5)
ANSWERED=$((A_N + S_N + L_N))

printf '\n%-34s %12s %10s %10s\n' "run ($CONNS connections, ${SECS}s)" "req/s" "p50" "p99"
printf '%-34s %12s %10s %10s\n' "trivial Beast server" "$H_RPS" "$H_P50" "$H_P99"
printf '%-34s %12s %10s %10s\n' "authorize, wrong token (401)" "$R_RPS" "$R_P50" "$R_P99"
printf '%-34s %12s %10s %10s\n' "authorize, 100 rules" "$A_RPS" "$A_P50" "$A_P99"
printf '%-34s %12s %10s %10s\n' "authorize, one client" "$S_RPS" "$S_P50" "$S_P99"
printf '%-34s %12s %10s %10s\n' "authorize + 200 polls + 50 SSE" "$L_RPS" "$L_P50" "$L_P99"
python3 -c 'import sys; print("authorize / trivial: %.1f%%" % (100*float(sys.argv[1])/float(sys.argv[2])))' "$A_RPS" "$H_RPS"
printf 'disk flush alone (40 KiB + fdatasync, %s in 5s): p50 %.0fus, p99 %.0fus, max %.0fus\n' \
  "$F_N" "$F_P50" "$F_P99" "$F_MAX"
tail -1 "$WORK/hold.log"
echo "answered authorize requests: $ANSWERED, audit entries: $ENTRIES, chain ok: $CHAIN_OK"
if [ "$ENTRIES" -lt "$ANSWERED" ] || [ "$CHAIN_OK" != 1 ]; then
  echo "FAIL: answered decisions missing from the audit chain"
  exit 1
fi
