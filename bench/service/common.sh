# Shared by the service benchmarks: builds the binaries, makes a scratch folder cleaned up on
# exit, and starts a trivial Beast server and the policy service on a store seeded with 100
# rules. Source it after setting SECS and CONNS.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${QM_BENCH_BUILD:-$ROOT/build-bench-svc}
WRK_THREADS=${QM_BENCH_WRK_THREADS:-2}

# QM_BENCH_NO_BUILD=1 runs the binaries already in $BUILD (a saved copy, for A/B pairs).
if [ -z "${QM_BENCH_NO_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_DESKTOP=OFF \
    -DQM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target velmoran-service bench_hello_server bench_service_tool >/dev/null
fi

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

# wrk summary: "<req/s> <p50> <p99> <requests>"; a non-2xx answer fails the run unless
# EXPECT_REFUSALS is set.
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

# Context switches of every thread of process $1 so far: each is a thread going to sleep or
# being put aside, so per decision it counts the hand-offs between threads.
context_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# CPU time (user and system, in clock ticks) of process $1 so far.
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

# start_service DB LOGNAME: the policy service on DB at a free port; sets SVC_PID and SVC_PORT.
start_service() {
  SVC_PORT=$(free_port)
  VELMORAN_PORT=$SVC_PORT VELMORAN_DB_PATH=$1 VELMORAN_LOG=warn \
    "$BUILD/service/velmoran-service" >"$WORK/$2.log" 2>&1 &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  wait_http "http://127.0.0.1:$SVC_PORT/health"
}
stop_service() { kill "$SVC_PID"; wait "$SVC_PID" 2>/dev/null || true; }

HELLO_PORT=$(free_port)
"$BUILD/bench/service/bench_hello_server" "$HELLO_PORT" &
PIDS+=($!)
wait_http "http://127.0.0.1:$HELLO_PORT/"

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
DB="$WORK/velmoran.db"
"$BUILD/bench/service/bench_service_tool" seed "$DB" 100
start_service "$DB" service
CONFIG="$XDG_DATA_HOME/dravimor-velmoran/config.json"
VELMORAN_BENCH_ADMIN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONFIG")
VELMORAN_BENCH_TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["plugin_token"])' "$CONFIG")
export VELMORAN_BENCH_ADMIN VELMORAN_BENCH_TOKEN
