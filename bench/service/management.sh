#!/usr/bin/env bash
# Throughput and latency of the management endpoints on loopback (100 rules, an audit log filled
# by authorize first), next to a trivial Beast server measured in the same run.
#   bench/service/management.sh [seconds-per-run]   (default 5)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QM_BENCH_BUILD:-$ROOT/build-bench-svc}
SECS=${1:-5}
CONNS=${QM_BENCH_CONNECTIONS:-16}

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

# wrk summary: "<req/s> <p50> <p99>"; any non-2xx answer fails the run.
run_wrk() {
  local out
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$@")
  if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
  echo "$(echo "$out" | awk '/Requests\/sec/ {print $2}') $(echo "$out" | awk '$1=="50%" {print $2}') $(echo "$out" | awk '$1=="99%" {print $2}')"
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
export VELMORAN_BENCH_ADMIN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONFIG")
export VELMORAN_BENCH_TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["plugin_token"])' "$CONFIG")

# Fill the audit log so the listing pages through real entries and checks a long chain.
run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize" >/dev/null
ENTRIES=$("$BUILD/bench/service/bench_service_tool" chain "$DB" | awk '{print $2}')

read -r H_RPS H_P50 H_P99 < <(run_wrk "http://127.0.0.1:$HELLO_PORT/")
read -r L_RPS L_P50 L_P99 < <(QM_BENCH_REQUEST=rules run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")
read -r I_RPS I_P50 I_P99 < <(QM_BENCH_REQUEST=inspect run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")
read -r A_RPS A_P50 A_P99 < <(QM_BENCH_REQUEST=audit run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")

printf '\n%-40s %12s %10s %10s\n' "run ($CONNS connections, ${SECS}s)" "req/s" "p50" "p99"
printf '%-40s %12s %10s %10s\n' "trivial Beast server" "$H_RPS" "$H_P50" "$H_P99"
printf '%-40s %12s %10s %10s\n' "GET /api/rules (100 rules)" "$L_RPS" "$L_P50" "$L_P99"
printf '%-40s %12s %10s %10s\n' "POST /api/inspect" "$I_RPS" "$I_P50" "$I_P99"
printf '%-40s %12s %10s %10s\n' "GET /api/audit?limit=100 ($ENTRIES entries)" "$A_RPS" "$A_P50" "$A_P99"
python3 - "$H_RPS" "$L_RPS" "$I_RPS" "$A_RPS" <<'PY'
import sys
h, *rest = (float(x) for x in sys.argv[1:])
names = ["rules", "inspect", "audit"]
print("ratio to the trivial server: " + ", ".join(f"{n} {r / h:.3f}" for n, r in zip(names, rest)))
PY
