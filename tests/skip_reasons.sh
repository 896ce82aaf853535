#!/bin/sh
# Runs a small CTest project whose tests skip the ways this suite's do (a
# GoogleTest case's GTEST_SKIP, a stand-in test and a script that print
# "skipped: " and exit 77), beside tests that pass and fail, and checks every
# line scripts/skipped-tests.sh says about it: each reason once, with the
# tests it kept from running under it, and nothing about the tests that ran.
#
# usage: skip_reasons.sh scripts/skipped-tests.sh path/to/cmake path/to/ctest
set -u
report=$1
cmake=$2
ctest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Runs the project of $work/src (its tests as CMake lines on standard input)
# and compares the report with the expected text in $work/expected.
check() {
  label=$1
  rm -rf "$work/src" "$work/build"
  mkdir "$work/src"
  {
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(skips NONE)'
    echo 'enable_testing()'
    cat
  } >"$work/src/CMakeLists.txt"
  "$cmake" -S "$work/src" -B "$work/build" >/dev/null || exit 1
  "$ctest" --test-dir "$work/build" --output-junit junit.xml >/dev/null 2>&1
  if ! sh "$report" "$work/build/junit.xml" >"$work/got" 2>&1; then
    echo "FAIL ($label): the report ended with an error:"
    cat "$work/got"
    failures=$((failures + 1))
  elif ! cmp -s "$work/got" "$work/expected"; then
    echo "FAIL ($label): the report says:"
    cat "$work/got"
    echo "expected:"
    cat "$work/expected"
    failures=$((failures + 1))
  fi
}

cat >"$work/expected" <<'EOF'
Why 4 tests did not run:
  strace is not installed (Debian: strace)
    Faults.OnRename
    Faults.OnFlush
  needs root to mount a small tmpfs & <more>
    Disk.Full
  no python3 (Debian: python3)
    power_cut
EOF
check "skips of every kind" <<'EOF'
function(gtest_case name file reason)
  add_test(NAME ${name} COMMAND sh -c "echo '[ RUN      ] ${name}'; echo '${file}: Skipped'; echo \"$1\"; echo '[  SKIPPED ] ${name} (0 ms)'; echo '[  SKIPPED ] 1 test, listed below:'" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
gtest_case(Faults.OnRename tests/a.cpp:10 "strace is not installed (Debian: strace)")
add_test(NAME passes COMMAND sh -c "echo 'a line that says skipped: nothing'")
gtest_case(Disk.Full tests/b.cpp:20 "needs root to mount a small tmpfs & <more>")
add_test(NAME power_cut COMMAND sh -c "echo 'skipped: no python3 (Debian: python3)'; exit 77")
set_tests_properties(power_cut PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME fails COMMAND sh -c "echo 'skipped: not really'; exit 1")
gtest_case(Faults.OnFlush tests/a.cpp:30 "strace is not installed (Debian: strace)")
EOF

: >"$work/expected"
check "every test ran" <<'EOF'
add_test(NAME passes COMMAND sh -c "echo 'a line that says skipped: nothing'")
add_test(NAME fails COMMAND false)
EOF

[ "$failures" -eq 0 ]
