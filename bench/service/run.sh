#!/usr/bin/env bash
# Authorize throughput and latency on loopback, next to a trivial Beast server measured in the
# same run; then again while 200 long-polls and 50 event streams are held open. Every answered
# decision must be in the audit chain afterwards.
#   bench/service/run.sh [seconds-per-run]   (default 10)
set -euo pipefail
SECS=${1:-10}
CONNS=${QM_BENCH_CONNECTIONS:-32}
source "$(dirname "$0")/common.sh"

read -r H_RPS H_P50 H_P99 _ < <(run_wrk "http://127.0.0.1:$HELLO_PORT/")
read -r R_RPS R_P50 R_P99 _ < <(EXPECT_REFUSALS=1 run_wrk -s "$ROOT/bench/service/rejected.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
read -r A_RPS A_P50 A_P99 A_N < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
read -r S_RPS S_P50 S_P99 S_N < <(CONNS=1 WRK_THREADS=1 run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")

"$BUILD/bench/service/bench_service_tool" hold "$SVC_PORT" "$VELMORAN_BENCH_ADMIN" "$VELMORAN_BENCH_TOKEN" 200 50 $((SECS + 3)) >"$WORK/hold.log" &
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
