#!/bin/sh
# Builds the tool and the tests and runs every test (the `test` workflow),
# then says why each test that could not run here did not: CTest itself ends
# with their names alone. Its status is the workflow's.
#
# usage: test.sh [--fresh]
set -u
cd "$(dirname "$0")/.."
# Written by the test preset; an earlier run's must not be read for this one
# when the build fails before any test runs.
junit=build/test/Testing/junit.xml
rm -f "$junit"
cmake --workflow --preset test "$@"
status=$?
if [ -f "$junit" ]; then
  sh scripts/skipped-tests.sh "$junit" || status=1
fi
exit "$status"
