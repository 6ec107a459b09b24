#!/usr/bin/env bash
# Authorize throughput and latency on loopback, next to a trivial Beast server measured in the
# same run, with the service's CPU time per decision (and with one client its context switches
# per decision), which a noisy disk does not blur; then with 128 connections beside the audit
# writer's own ceiling; then while 200 long-polls and 50 event streams are held open; then requests
# that each store a prompt beside the audit writer. Every answered decision must be in the audit
# chain afterwards. Then status and an audit page on a store of 10k, 100k and 1M entries, and
# authorize on the 1M store (QM_BENCH_BIG=0 skips this part).
#   bench/service/run.sh [seconds-per-run]   (default 10)
set -euo pipefail
SECS=${1:-10}
CONNS=${QM_BENCH_CONNECTIONS:-32}
source "$(dirname "$0")/common.sh"

read -r H_RPS H_P50 H_P99 _ < <(run_wrk "http://127.0.0.1:$HELLO_PORT/")
read -r R_RPS R_P50 R_P99 _ < <(EXPECT_REFUSALS=1 run_wrk -s "$ROOT/bench/service/rejected.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
CPU_BEFORE=$(cpu_ticks "$SVC_PID")
read -r A_RPS A_P50 A_P99 A_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
A_CPU=$(($(cpu_ticks "$SVC_PID") - CPU_BEFORE))
SWITCHES_BEFORE=$(context_switches "$SVC_PID")
read -r S_RPS S_P50 S_P99 S_N < <(CONNS=1 WRK_THREADS=1 run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
S_SWITCHES=$(($(context_switches "$SVC_PID") - SWITCHES_BEFORE))
read -r W_RPS W_P50 W_P99 W_N < <(CONNS=128 WRK_THREADS=4 run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
read -r CEILING CEIL_WRITES CEIL_GROUP < <("$BUILD/bench/service/bench_service_tool" ceiling "$WORK/ceiling.db" "$SECS" 128)

"$BUILD/bench/service/bench_service_tool" hold "$SVC_PORT" "$VELMORAN_BENCH_ADMIN" "$VELMORAN_BENCH_TOKEN" 200 50 $((SECS + 3)) >"$WORK/hold.log" &
HOLD=$!
for _ in $(seq 100); do grep -q holding "$WORK/hold.log" 2>/dev/null && break; sleep 0.1; done
read -r L_RPS L_P50 L_P99 L_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
wait "$HOLD" || { cat "$WORK/hold.log"; echo "held waiters were not all answered"; exit 1; }
# Last: the prompts it leaves pending would weigh on the runs above.
read -r P_RPS P_P50 P_P99 P_N < <(run_wrk -s "$ROOT/bench/service/prompted.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")

read -r _ ENTRIES _ CHAIN_OK < <("$BUILD/bench/service/bench_service_tool" chain "$DB")
read -r F_N F_P50 F_P99 F_MAX < <("$BUILD/bench/service/bench_service_tool" flush "$WORK" 5)
ANSWERED=$((A_N + S_N + W_N + L_N + P_N))

printf '\n%-34s %12s %10s %10s\n' "run ($CONNS connections, ${SECS}s)" "req/s" "p50" "p99"
printf '%-34s %12s %10s %10s\n' "trivial Beast server" "$H_RPS" "$H_P50" "$H_P99"
printf '%-34s %12s %10s %10s\n' "authorize, wrong token (401)" "$R_RPS" "$R_P50" "$R_P99"
printf '%-34s %12s %10s %10s\n' "authorize, 100 rules" "$A_RPS" "$A_P50" "$A_P99"
printf '%-34s %12s %10s %10s\n' "authorize, one client" "$S_RPS" "$S_P50" "$S_P99"
printf '%-34s %12s %10s %10s\n' "authorize, 128 connections" "$W_RPS" "$W_P50" "$W_P99"
printf '%-34s %12s %10s %10s\n' "authorize, a prompt each (exec)" "$P_RPS" "$P_P50" "$P_P99"
printf '%-34s %12s\n' "audit writer alone, 128 in flight" "$CEILING"
printf '%-34s %12s %10s %10s\n' "authorize + 200 polls + 50 SSE" "$L_RPS" "$L_P50" "$L_P99"
python3 -c 'import sys; print("authorize / trivial: %.1f%%" % (100*float(sys.argv[1])/float(sys.argv[2])))' "$A_RPS" "$H_RPS"
python3 -c 'import sys; print("authorize at 128 / writer ceiling: %.1f%%" % (100*float(sys.argv[1])/float(sys.argv[2])))' "$W_RPS" "$CEILING"
python3 -c 'import sys; print("one client: %.1f context switches in the service per decision" % (float(sys.argv[1])/max(1, float(sys.argv[2]))))' "$S_SWITCHES" "$S_N"
python3 -c 'import sys; print("%s connections: %.0f us of service CPU per decision" % (sys.argv[4], 1e6*float(sys.argv[1])/float(sys.argv[3])/max(1, float(sys.argv[2]))))' "$A_CPU" "$A_N" "$(getconf CLK_TCK)" "$CONNS"
printf 'audit writer alone: %.1f write calls (pwrite) per commit, %.1f entries per commit\n' "$CEIL_WRITES" "$CEIL_GROUP"
printf 'disk flush alone (40 KiB + fdatasync, %s in 5s): p50 %.0fus, p99 %.0fus, max %.0fus\n' \
  "$F_N" "$F_P50" "$F_P99" "$F_MAX"
tail -1 "$WORK/hold.log"
echo "answered authorize requests: $ANSWERED, audit entries: $ENTRIES, chain ok: $CHAIN_OK"
if [ "$ENTRIES" -lt "$ANSWERED" ] || [ "$CHAIN_OK" != 1 ]; then
  echo "FAIL: answered decisions missing from the audit chain"
  exit 1
fi

[ "${QM_BENCH_BIG:-1}" = 0 ] && exit 0

# A large log: built by the seeding tool (not over HTTP), the service restarted at each size.
BIG="$WORK/big.db"
"$BUILD/bench/service/bench_service_tool" seed "$BIG" 100 >/dev/null
printf '\n%-34s %12s %10s %10s\n' "GET, log size" "first ms" "p50 ms" "p99 ms"
SEEDED=0
for SIZE in 10000 100000 1000000; do
  "$BUILD/bench/service/bench_service_tool" seed-audit "$BIG" $((SIZE - SEEDED)) >/dev/null
  SEEDED=$SIZE
  start_service "$BIG" "big-$SIZE"
  read -r T_FIRST T_P50 T_P99 < <("$BUILD/bench/service/bench_service_tool" get "$SVC_PORT" "$VELMORAN_BENCH_ADMIN" /api/status 50)
  printf '%-34s %12.1f %10.2f %10.2f\n' "status, $SIZE entries" "$T_FIRST" "$T_P50" "$T_P99"
  read -r T_FIRST T_P50 T_P99 < <("$BUILD/bench/service/bench_service_tool" get "$SVC_PORT" "$VELMORAN_BENCH_ADMIN" "/api/audit?limit=100" 50)
  printf '%-34s %12.1f %10.2f %10.2f\n' "audit?limit=100, $SIZE entries" "$T_FIRST" "$T_P50" "$T_P99"
  [ "$SIZE" = 1000000 ] || stop_service
done
read -r B_RPS B_P50 B_P99 B_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
printf '%-34s %12s %10s %10s\n' "authorize, 1M entries, $CONNS conns" "$B_RPS" "$B_P50" "$B_P99"
python3 -c 'import sys; print("authorize 1M / empty store: %.1f%%" % (100*float(sys.argv[1])/float(sys.argv[2])))' "$B_RPS" "$A_RPS"
stop_service
read -r _ BIG_ENTRIES _ BIG_OK < <("$BUILD/bench/service/bench_service_tool" chain "$BIG")
echo "1M store: answered $B_N, audit entries $BIG_ENTRIES (seeded $SEEDED), chain ok: $BIG_OK"
if [ "$BIG_ENTRIES" -lt $((SEEDED + B_N)) ] || [ "$BIG_OK" != 1 ]; then
  echo "FAIL: answered decisions missing from the 1M store's audit chain"
  exit 1
fi
