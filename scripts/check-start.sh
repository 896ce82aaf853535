#!/usr/bin/env bash
# What a newcomer meets before the first build, checked without building:
# - the README's lines that install what the build needs, the one with sudo
#   and the one a root shell on a bare Debian runs (no sudo there), name the
#   same packages and, where dpkg can say which package holds what this
#   machine builds with, each of those packages: CMake, the C++ compiler,
#   make and GoogleTest;
# - the README says how long each of its two commands takes;
# - scripts/demo.sh says that it is building before the build starts (a
#   stand-in cmake reads what it has written by then), and a failed build
#   ends it with a failure;
# - no file that a build or a test run writes is committed, and what they
#   write in the source folder (CTest's Testing/ among them) is ignored.
#   This needs git and a clone: elsewhere (a source archive) it is skipped
#   with a line that says so, after the rest, and the script ends with 77.
#
# usage: check-start.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "== the README's start on Debian"
# The lines of the README's "From source" section, up to the next heading.
sed -n '/^### From source$/,/^##/p' README.md >"$work/section"
packages_of() {  # the packages of an `apt-get install` line, sorted
  sed 's/.*apt-get install//' | tr ' ' '\n' | grep . | sort
}
with_sudo=$(grep -E '^ +sudo apt-get install ' "$work/section")
as_root=$(grep -E '^ +apt-get install ' "$work/section")
if [ "$(printf '%s\n' "$with_sudo" | grep -c .)" != 1 ] ||
   [ "$(printf '%s\n' "$as_root" | grep -c .)" != 1 ]; then
  fail "README.md's From source section has not one 'sudo apt-get install' line and one without sudo for a root shell"
elif [ "$(packages_of <<<"$with_sudo")" != "$(packages_of <<<"$as_root")" ]; then
  fail "README.md installs other packages with sudo than in a root shell: $with_sudo / $as_root"
else
  # A bare Debian's package lists are empty until updated.
  grep -qE '^ +apt-get update$' "$work/section" ||
    fail "README.md's root shell lines do not update the package lists first"
  named=$(packages_of <<<"$as_root")
  if command -v dpkg >/dev/null; then
    for used in "$(command -v cmake)" "$(command -v g++)" "$(command -v make)" \
                /usr/include/gtest/gtest.h; do
      [ -e "$used" ] || continue
      # Merged /usr: a file may be known under /bin or /lib instead.
      package=$(dpkg -S "$used" 2>/dev/null || dpkg -S "${used#/usr}" 2>/dev/null)
      package=${package%%:*}
      if [ -z "$package" ]; then
        echo "not from a package: $used"
      elif ! grep -qxF "$package" <<<"$named"; then
        fail "README.md does not install $package, which holds $used"
      fi
    done
  else
    echo "no dpkg: the packages named are not compared with what builds here"
  fi
  echo "ok: README.md installs $(echo $named) with sudo or in a root shell"
fi
# The sentences after the two commands say how long each takes.
times=$(sed -n '/^    \.\/scripts\/test\.sh$/,$p' "$work/section" | tr '\n' ' ' |
        grep -oE 'about [0-9]+(-[0-9]+)? minutes?' | wc -l)
if [ "$times" -lt 2 ]; then
  fail "README.md does not give the time of each of its two commands ('about N minutes')"
else
  echo "ok: README.md gives the time of each command"
fi

echo "== scripts/demo.sh while it builds"
mkdir "$work/bin"
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
cp "$work/demo.out" "$work/seen" 2>/dev/null
exit 3
EOF
chmod +x "$work/bin/cmake"
PATH="$work/bin:$PATH" bash scripts/demo.sh >"$work/demo.out" 2>"$work/demo.err"
status=$?
if [ ! -f "$work/seen" ]; then
  fail "scripts/demo.sh did not run cmake"
elif ! head -1 "$work/seen" | grep -q '^building'; then
  fail "scripts/demo.sh had written '$(cat "$work/seen")' when its build began, not that it is building"
elif [ "$status" = 0 ] || [ "$(cat "$work/demo.out")" != "$(cat "$work/seen")" ]; then
  fail "scripts/demo.sh went on after a failed build (status $status):"
  cat "$work/demo.out"
else
  echo "ok: scripts/demo.sh says '$(head -1 "$work/seen")' before it builds"
fi

echo "== files a build or a test run writes"
skipped=""
if ! command -v git >/dev/null; then
  skipped="no git to list the committed files"
elif ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  skipped="the source folder is no clone (a source archive) to list the committed files of"
else
  committed=$(git -C "$root" ls-files --cached --ignored --exclude-standard)
  [ -z "$committed" ] || fail "committed, though ignored as output: $committed"
  # What a build, `ctest` run in the source folder and a run of the tool
  # there leave.
  for output in Testing/Temporary/LastTest.log Testing/Temporary/CTestCostData.txt \
                build/test/vostrel errors.log; do
    git -C "$root" check-ignore -q --no-index "$output" ||
      fail "$output is not ignored (.gitignore)"
  done
  [ "$failures" != 0 ] || echo "ok: no output is committed, and outputs are ignored"
fi

if [ "$failures" != 0 ]; then
  echo "$failures failed"
  exit 1
fi
if [ -n "$skipped" ]; then
  echo "skipped: $skipped"
  exit 77
fi
