#!/usr/bin/env bash
# Runs every benchmark program that the build made, pinned to the first 4 and then the first 2
# of the CPUs this shell may use (the figures are ratios against a reference taken in the same
# run, so both counts show how the work scales down to a small machine).
set -euo pipefail
build=${1:-build}
shopt -s nullglob

# The usable CPUs, in order, from a list such as "0-3,8,10-11".
cpus=()
IFS=',' read -ra ranges <<<"$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$r")
  fi
done

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  if [ "${#cpus[@]}" -lt 2 ]; then
    echo "== $(basename "$b") (cores: ${#cpus[@]})"
    "$b"
    continue
  fi
  for cores in 4 2; do
    if [ "${#cpus[@]}" -lt "$cores" ]; then
      echo "== $(basename "$b") on $cores cores: skipped, only ${#cpus[@]} CPUs usable"
      continue
    fi
    list=$(IFS=','; echo "${cpus[*]:0:$cores}")
    echo "== $(basename "$b") pinned to $cores cores (CPUs $list)"
    # A benchmark that pins itself when run plainly runs as it is told here.
    KELVARA_BENCH_PINNED=$cores taskset -c "$list" "$b"
  done
done
