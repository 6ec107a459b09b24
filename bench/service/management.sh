#!/usr/bin/env bash
# Throughput and latency of the management endpoints on loopback (100 rules, an audit log filled
# by authorize first), next to a trivial Beast server measured in the same run.
#   bench/service/management.sh [seconds-per-run]   (default 5)
set -euo pipefail
SECS=${1:-5}
CONNS=${QM_BENCH_CONNECTIONS:-16}
source "$(dirname "$0")/common.sh"

# Fill the audit log so the listing pages through real entries and checks a long chain.
run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize" >/dev/null
ENTRIES=$("$BUILD/bench/service/bench_service_tool" chain "$DB" | awk '{print $2}')

read -r H_RPS H_P50 H_P99 _ < <(run_wrk "http://127.0.0.1:$HELLO_PORT/")
read -r L_RPS L_P50 L_P99 _ < <(QM_BENCH_REQUEST=rules run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")
read -r I_RPS I_P50 I_P99 _ < <(QM_BENCH_REQUEST=inspect run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")
read -r A_RPS A_P50 A_P99 _ < <(QM_BENCH_REQUEST=audit run_wrk -s "$ROOT/bench/service/management.lua" "http://127.0.0.1:$SVC_PORT")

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
