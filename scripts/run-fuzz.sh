#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short fixed time on a copy of its
# seed corpus. A crash, leak or sanitizer report fails the run.
set -euo pipefail
seconds=${FUZZ_SECONDS:-12}
build=${1:-build-fuzz}
shopt -s nullglob
targets=(fuzz/fuzz_*.cpp)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
# In CI line tables only, as the other builds there (see the Makefile): reports keep file and line.
debug_info=()
if [ "${CI:-}" = true ]; then
  debug_info=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
              -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG")
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKELVARA_FUZZ=ON -DKELVARA_BUILD_GUI=OFF \
  -DKELVARA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_info[@]}" >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "== $name: ${seconds}s"
  "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>"$work.log" \
    || { tail -n 60 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work.log" || true
  rm -rf "$work" "$work.log"
done
