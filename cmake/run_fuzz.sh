#!/usr/bin/env bash
# Runs every target of the fuzz project (its fuzz_targets.txt) for SECONDS from its seeds, so
# that none can stop building or start failing unseen. New inputs go to BUILD/corpus-<target>;
# a crash or a broken invariant fails the run and leaves the input as BUILD/<target>-crash-*.
set -euo pipefail
build="$1" seconds="${2:-15}"
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
while read -r target; do
  [ -n "$target" ] || continue
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$target" ] && seeds=("$root/fuzz/seeds/$target")
  log="$build/fuzz-$target.log"
  if "$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/$target-" \
       "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz $target: $runs runs in ${seconds} s${seeds:+ from its seeds}, nothing found"
  else
    echo "fuzz $target: FAILED (log $log)"
    tail -n 30 "$log"
    status=1
  fi
done <"$build/fuzz_targets.txt"
exit $status
