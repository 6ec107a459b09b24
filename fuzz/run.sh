#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs each for a fixed
# number of inputs from the committed seeds. Fails on any crash, sanitizer report or leak.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${QM_FUZZ_RUNS:-200000}"
# Warning options meant for GCC are not errors under clang.
sanitize="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -Wno-unknown-warning-option"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_BUILD_DESKTOP=OFF -DQM_BUILD_BENCH=OFF -DQM_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$build" --target fuzz_request_decoders fuzz_rule_readers fuzz_command_inspection

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1"
for name in request_decoders rule_readers command_inspection; do
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  n=$runs
  # Command inspection expands braces and globs per input: a tenth of the inputs keeps its run
  # near the others' length.
  [ "$name" = command_inspection ] && n=$((runs / 10))
  echo "fuzz_$name: $n runs"
  # New inputs go to the scratch folder; the committed seeds stay as they are.
  "$build/fuzz/fuzz_$name" -runs="$n" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "$work" "$root/fuzz/corpus/$name"
  rm -rf "$work"
  trap - EXIT
done
