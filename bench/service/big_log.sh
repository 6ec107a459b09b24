#!/usr/bin/env bash
# Authorize at 32 connections on an empty store, then on a 1M-entry log, with each audit
# thread's CPU time per decision and the service's peak memory: the last part of run.sh in a
# quicker loop. The 1M-entry log is seeded once into STORE and copied for each run.
#   bench/service/big_log.sh STORE [seconds-per-run]   (default 10)
set -euo pipefail
STORE=$(realpath -m "$1")
SECS=${2:-10}
CONNS=${QM_BENCH_CONNECTIONS:-32}
source "$(dirname "$0")/common.sh"

if [ ! -f "$STORE" ]; then
  "$BUILD/bench/service/bench_service_tool" seed "$STORE" 100 >/dev/null
  "$BUILD/bench/service/bench_service_tool" seed-audit "$STORE" 1000000 >/dev/null
fi

# CPU ticks of each thread of process $1 so far, summed by thread name.
thread_ticks() {
  for stat in /proc/"$1"/task/*/stat; do
    sed -E 's/^[0-9]+ \((.*)\) (.*)$/\1\t\2/' "$stat" | awk -F'\t' '{split($2, f, " "); print $1 "\t" f[12] + f[13]}'
  done | awk -F'\t' '{n[$1] += $2} END {for (t in n) print t "\t" n[t]}' | sort
}

# measure LABEL: authorize on the running service; prints the report to stderr and the rate.
measure() {
  local before after rps p99 n
  before=$(thread_ticks "$SVC_PID")
  read -r rps _ p99 n < <(run_wrk -s "$ROOT/bench/service/authorize.lua" "http://127.0.0.1:$SVC_PORT/api/authorize")
  after=$(thread_ticks "$SVC_PID")
  printf '%-24s %10s req/s  p99 %8s  peak memory %s\n' "$1" "$rps" "$p99" \
    "$(awk '/VmHWM/ {print $2 " " $3}' /proc/"$SVC_PID"/status)" >&2
  join -t $'\t' <(echo "$before") <(echo "$after") |
    awk -F'\t' -v n="$n" -v hz="$(getconf CLK_TCK)" '{printf "  %-18s %6.1f us/decision\n", $1, ($3 - $2) * 1e6 / hz / n}' >&2
  echo "$rps"
}

EMPTY_RPS=$(measure "empty store")
stop_service
cp "$STORE" "$WORK/big.db"
sync "$WORK/big.db"  # else the copy's writeback lands on the run
start_service "$WORK/big.db" big
BIG_RPS=$(measure "1M entries")
python3 -c 'import sys; print("1M / empty store: %.1f%%" % (100*float(sys.argv[1])/float(sys.argv[2])))' "$BIG_RPS" "$EMPTY_RPS"
