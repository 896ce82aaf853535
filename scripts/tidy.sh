#!/usr/bin/env bash
# The tool's own sources through clang-tidy with the committed .clang-tidy,
# and every C++ file through clang-format with the committed .clang-format.
# The Windows-only sources are left to the cross build's warnings: clang-tidy
# here has no Windows headers to read them with.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
format=$(command -v clang-format-14 || command -v clang-format)
"$format" --dry-run -Werror $(git ls-files '*.cpp' '*.h' '*.c')
echo "ok: every C++ file is formatted"
[ -f build/test/compile_commands.json ] || cmake --preset test >/dev/null
sources=$(git ls-files 'app/*.cpp' 'container/*.cpp' 'fileio/**.cpp' |
          grep -v -e '_test\.cpp$' -e '_windows\.cpp$')
# Counts of warnings suppressed in system headers are no findings.
"$tidy" -p build/test --quiet $sources 2> >(grep -v 'warnings generated' >&2)
echo "ok: clang-tidy reports nothing"
