#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test suite.
# Exits non-zero when any suite fails; every suite runs even after an earlier one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh || { echo "test.sh: installing dependencies failed" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build}
# Compiler-cache entries hold paths relative to the checkout, so another clone of the same
# sources (CI's) reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
cmake --build "$build_dir" -j "$jobs" || exit 1

failed=()
passed_tests=0
failed_tests=0
skipped_tests=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" 2>&1 | tee "$logs/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("ctest")
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$logs/ctest.log" | tail -1)
bad=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$logs/ctest.log" | tail -1)
# ctest counts a skipped test among the passed ones.
skipped=$(grep -c '\*\*\*Skipped' "$logs/ctest.log")
passed_tests=$((passed_tests + ${total:-0} - ${bad:-0} - skipped))
failed_tests=$((failed_tests + ${bad:-0}))
skipped_tests=$((skipped_tests + skipped))
# A gtest binary run as one ctest test (a suite in one process) passes with skips inside that
# ctest does not see: each is counted here and listed with its reason.
inner_skips() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; many = 0; n = 0; reason = ""; want = 0; next }
    /^\[==========\] Running [0-9]+ tests? from/ { if ($3 + 0 > 1) many = 1 }
    /: Skipped$/ { want = 1; next }
    want { reason = $0; want = 0; next }
    /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { skipped[++n] = $4 (reason == "" ? "" : " (" reason ")"); reason = ""; next }
    /^Test Passed\.$/ { if (many) for (i = 1; i <= n; i++) print name ": " skipped[i] }' \
    "$build_dir/Testing/Temporary/LastTest.log" 2>/dev/null
}
inner_skips >"$logs/inner-skips.log"
if [ -s "$logs/inner-skips.log" ]; then
  echo "== skipped inside suites run as one ctest test"
  cat "$logs/inner-skips.log"
  skipped_tests=$((skipped_tests + $(wc -l <"$logs/inner-skips.log")))
fi
# CI keeps only the end of the output: each failed test's assertions are repeated there, each with
# the lines that say where and why (a whole-binary suite's last lines would hide them).
ctest_failures() {
  awk '
    function flush(   i, shown) {
      shown = 0
      for (i = 1; i <= n; i++) {
        if (out[i] ~ /: Failure$|^\[  FAILED  \]|^Failure|Assertion|FAIL:|Error:|error:/) { take = 12 }
        if (out[i] ~ /^\[ RUN |^\[       OK \]/) take = 0
        if (take > 0) { print out[i]; take--; shown = 1 }
      }
      if (!shown) for (i = (n > 60 ? n - 59 : 1); i <= n; i++) print out[i]
    }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; take = 0; delete out; next }
    /^Output:$/ { inside = 1; next }
    /^<end of output>$/ { inside = 0; next }
    inside { out[++n] = $0 }
    /^Test Failed\./ { print "---- " name; flush() }' "$build_dir/Testing/Temporary/LastTest.log"
  sed -n '/The following tests FAILED:/,$p' "$logs/ctest.log"
}

[ -x "$build_dir/service/velmoran-service" ] && export VELMORAN_SERVICE_BIN="$build_dir/service/velmoran-service"
[ -x "$build_dir/desktop/dravimor-velmoran-app" ] && export APP_BIN="$build_dir/desktop/dravimor-velmoran-app"
export QM_BUILD_DIR="$build_dir"

for dir in desktop/ui testbed/agent-platform plugin e2e; do
  if [ -f "$dir/package.json" ] && node -e 'process.exit(require("./'"$dir"'/package.json").scripts?.test ? 0 : 1)'; then
    echo "== npm test in $dir"
    (cd "$dir" && npm test --silent) 2>&1 | tee "$logs/node.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("$dir")
    # Each failure with its diagnostic block (the assertion, expected and actual, the stack).
    awk -v dir="$dir" '
      /^ *not ok / { take = 40; print dir ": " $0; next }
      take > 0 { print dir ": " $0; take--; if ($0 ~ /^ *\.\.\.$/) take = 0 }' \
      "$logs/node.log" >>"$logs/node-failures.log"
    passed_tests=$((passed_tests + $(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$logs/node.log" | tail -1 | grep . || echo 0)))
    skipped_tests=$((skipped_tests + $(sed -n 's/^# skipped \([0-9]*\)$/\1/p' "$logs/node.log" | tail -1 | grep . || echo 0)))
    # A test that timed out is reported as cancelled, not failed: both count as failed here.
    for kind in fail cancelled; do
      failed_tests=$((failed_tests + $(sed -n "s/^# $kind \([0-9]*\)\$/\1/p" "$logs/node.log" | tail -1 | grep . || echo 0)))
    done
  fi
done

if [ -f fuzz/run.sh ]; then
  echo "== fuzzers"
  # The fuzzers' progress lines would push every other result out of CI's view.
  if ! QM_FUZZ_BUILD_DIR="${build_dir}-fuzz" bash fuzz/run.sh >"$logs/fuzz.log" 2>&1; then
    tail -n 80 "$logs/fuzz.log"
    failed+=("fuzz")
  fi
  grep -E '^fuzz_|^Done ' "$logs/fuzz.log"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failures"
  [[ " ${failed[*]} " == *" ctest "* ]] && ctest_failures
  [ -s "$logs/node-failures.log" ] && cat "$logs/node-failures.log"
  echo "test.sh: failed suites: ${failed[*]}" >&2
fi
echo "tests: $passed_tests passed, $failed_tests failed, $skipped_tests skipped"
[ ${#failed[@]} -eq 0 ]
