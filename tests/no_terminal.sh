#!/bin/sh
# Runs the tests that read the tool's standard error through a terminal
# where no pseudo-terminal can be had, as in a chroot or container without
# /dev/pts: in a mount namespace of its own, over whose /dev/pts an empty
# file system is mounted, so that /dev/ptmx answers that there is no such
# device. Those that check nothing without one must be skipped with that
# reason, the others skipped with it after checking the rest, and none
# fail. The namespace needs root and unshare; elsewhere this script is
# skipped with the reason.
#
# usage: no_terminal.sh path/to/vostrel_cli_tests
set -u
tests=$1
# Every test that opens a terminal for the tool's standard error.
filter='Terminal.*:Cases/LogLinks.*'
if ! command -v unshare >/dev/null; then
  echo "skipped: no unshare (Debian: util-linux) to hide /dev/pts"
  exit 77
fi
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: a mount namespace of its own, to hide /dev/pts, needs root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -m sh -c '
  mount -t tmpfs vostrel-no-pts /dev/pts || exit 3
  exec "$1" --gtest_filter="$2" --gtest_color=no' sh "$tests" "$filter" \
  >"$work/out" 2>&1
status=$?
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[ "$status" = 0 ] || fail "the tests ended with status $status"
grep -q '^\[  FAILED  \]' "$work/out" && fail "tests failed where no terminal can be had"
ran=$(grep -c '^\[ RUN      \]' "$work/out")
[ "$ran" -gt 0 ] || fail "no test ran"
# Each test that needs the terminal for all it checks is skipped; the others
# check all the rest and are skipped only for what a terminal would show.
for name in $(sed -n 's/^\[ RUN      \] \(Terminal\.[A-Za-z]*\)$/\1/p' "$work/out"); do
  grep -qE "^\[  SKIPPED \] $name \([0-9]+ ms\)$" "$work/out" ||
    fail "$name was not skipped"
done
grep -q '^\[ RUN      \] Terminal\.' "$work/out" || fail "no Terminal test ran"
skipped=$(grep -cE '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$work/out")
reasons=$(grep -c 'no pseudo-terminal can be opened here: /dev/ptmx: ' "$work/out")
[ "$reasons" = "$skipped" ] ||
  fail "$skipped tests skipped, $reasons of them with the reason"
if [ "$failures" != 0 ]; then
  cat "$work/out"
  exit 1
fi
echo "ok: of $ran tests where no terminal can be had, $skipped skipped, each with the reason, and none failed"
