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
# One target per core at a time (each is a single process on one thread), as many as the memory
# holds at their 2 GiB limit each. Every target's report is printed whole, in order, at the end.
fuzz_one() {
  local name=$1 work status
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  if "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>"$work.log"; then
    { echo "== $name: ${seconds}s"; grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work.log" || true; } >"$work.out"
    status=0
  else
    { echo "== $name: FAILED"; tail -n 60 "$work.log"; } >"$work.out"
    status=1
  fi
  mv "$work.out" "$results/$name.out"
  rm -rf "$work" "$work.log"
  return $status
}
jobs=$(nproc)
memory_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
[ $((memory_gib / 2)) -lt "$jobs" ] && jobs=$((memory_gib / 2))
[ "$jobs" -lt 1 ] && jobs=1
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
running=0
failed=0
for src in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$(basename "$src" .cpp)" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for src in "${targets[@]}"; do cat "$results/$(basename "$src" .cpp).out" 2>/dev/null || true; done
exit $failed
