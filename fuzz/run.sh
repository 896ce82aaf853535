#!/usr/bin/env bash
# Builds the fuzz targets and runs each for the given number of seconds
# (default 60) from the committed seed corpus. Fails on any finding.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in container_layout command_line whole_run; do
  # New inputs go to a scratch copy; the committed seeds stay as they are.
  mkdir -p "$work/$target"
  cp fuzz/corpus/$target/* "$work/$target/"
  echo "== fuzzing $target for ${seconds}s"
  (cd "$work" && "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" \
      -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$work/" "$work/$target" \
      > "$work/$target.log" 2>&1) || {
    tail -40 "$work/$target.log"
    echo "fuzzing $target found a fault" >&2
    exit 1
  }
  grep -E "stat::number_of_executed_units|stat::peak_rss" "$work/$target.log" || true
  grep -E 'cov: [0-9]+' "$work/$target.log" | tail -1
done
