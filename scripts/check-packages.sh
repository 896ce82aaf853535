#!/usr/bin/env bash
# Checks the packages `cmake --workflow --preset package` wrote: lintian
# finds no error or warning in the Debian package; the tool unpacked from it
# and from the tarball extracts and replaces the audio of a sample container
# and its manual page renders; each package holds exactly its files; the
# folder holds the packages and their SHA256SUMS and nothing else; the tool
# unpacked from the Windows zip does the same under Wine and carries the
# version in its version resource. Without the zip (no cross compiler) its
# checks are skipped with a line that says so, except under CI=true, where a
# missing zip is a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(sed -n 's/^project(vostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages=build/package/packages
deb=$packages/vostrel_${version}_amd64.deb
tarball=$packages/vostrel-${version}-linux-amd64.tar.gz
zip=$packages/vostrel-${version}-win64.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== the packages folder"
# What a user downloads, and nothing of CPack's staging.
expected_names="SHA256SUMS $(basename "$deb") $(basename "$tarball")"
[ -f "$zip" ] && expected_names="$expected_names $(basename "$zip")"
names=$(cd "$packages" && ls -A | sort | tr '\n' ' ')
want=$(printf '%s\n' $expected_names | sort | tr '\n' ' ')
[ "$names" = "$want" ] || { echo "$packages holds: $names; expected: $want"; exit 1; }
(cd "$packages" && sha256sum -c SHA256SUMS)
# Every package is listed (sha256sum -c checked only those that are).
packages_made=$(($(echo $expected_names | wc -w) - 1))
[ "$(wc -l <"$packages/SHA256SUMS")" -eq "$packages_made" ]
echo "ok: $packages holds the packages and SHA256SUMS"

if [ ! -f "$zip" ]; then
  if [ "${CI:-}" = true ]; then
    echo "$zip is missing: CI builds the Windows zip (g++-mingw-w64-x86-64-posix)" >&2
    exit 1
  fi
  skip_zip="Windows zip skipped: not built (no x86_64-w64-mingw32-g++-posix when the packages were made)"
elif [ ! -x /usr/lib/wine/wine64 ] && [ "${CI:-}" != true ]; then
  skip_zip="Windows zip skipped: wine64 is not installed to run it"
fi

# The files of a package, one a line, sorted, without folders; an archive's
# files lie in one folder named after it.
files_of() {
  local top
  top=$(basename "$1" .tar.gz)
  top=${top%.zip}/
  case $1 in
    *.deb) dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' ;;
    *.tar.gz) tar -tzf "$1" | grep -v '/$' | sed "s|^$top|in its folder: |" ;;
    *.zip) unzip -Z1 "$1" | grep -v '/$' | sed "s|^$top|in its folder: |" ;;
  esac | sort
}
expect_files() {
  local got
  got=$(files_of "$1")
  if [ "$got" != "$(printf '%s\n' "${@:2}" | sort)" ]; then
    printf '%s holds:\n%s\nexpected:\n' "$1" "$got"
    printf '%s\n' "${@:2}" | sort
    exit 1
  fi
  echo "ok: $(basename "$1") holds exactly its files"
}
expect_files "$deb" usr/bin/vostrel usr/share/man/man1/vostrel.1.gz \
  usr/share/doc/vostrel/copyright usr/share/doc/vostrel/changelog.gz \
  usr/share/lintian/overrides/vostrel
# No Debian-only file: the tarball goes under /usr/local as well.
expect_files "$tarball" "in its folder: "{usr/bin/vostrel,usr/share/man/man1/vostrel.1.gz} \
  "in its folder: usr/share/doc/vostrel/"{LICENSE,README.md,CHANGELOG.md}
[ -f "$zip" ] && expect_files "$zip" "in its folder: "{vostrel.exe,README.md,LICENSE,CHANGELOG.md}

echo "== lintian"
lintian --fail-on error,warning --display-info "$deb"

# Runs `$@` (the tool and how to start it) on a fresh sample container in a
# folder of its own and checks every byte it writes.
check_tool() {
  local dir
  dir=$(mktemp -d "$work/run.XXXX")
  printf 'FUZE\001\000\000\000\003\000\000\000lipRIFFold' > "$dir/voice.fuz"
  printf 'RIFFnew audio' > "$dir/new.xwm"
  (cd "$dir" && "$@" -e voice.fuz /l)
  [ "$(cat "$dir/voice.xwm")" = "RIFFold" ] && [ "$(cat "$dir/voice.lip")" = "lip" ]
  (cd "$dir" && "$@" -i voice.fuz new.xwm)
  cmp "$dir/voice.fuz" <(printf 'FUZE\001\000\000\000\003\000\000\000lipRIFFnew audio')
  [ ! -s "$dir/errors.log" ]
  echo "ok: $* extracts and replaces"
}

echo "== Debian package"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$work/deb"
check_tool "$work/deb/usr/bin/vostrel"
warnings=$(MANWIDTH=80 man --warnings -l "$work/deb/usr/share/man/man1/vostrel.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
MANWIDTH=80 man -l "$work/deb/usr/share/man/man1/vostrel.1.gz" | grep -q "vostrel $version"
echo "ok: the manual page renders, version $version"

echo "== tarball"
# The README's recipe for /usr/local, into a folder standing in for it.
mkdir "$work/tar"
tar -xzf "$tarball" -C "$work/tar" --strip-components=2
expected_tree=$(printf '%s\n' bin/vostrel share/doc/vostrel/CHANGELOG.md \
  share/doc/vostrel/LICENSE share/doc/vostrel/README.md \
  share/man/man1/vostrel.1.gz)
[ "$(cd "$work/tar" && find . -type f | sed 's|^\./||' | sort)" = "$expected_tree" ]
check_tool "$work/tar/bin/vostrel"

echo "== Windows zip"
if [ -n "${skip_zip:-}" ]; then
  echo "$skip_zip"
  exit 0
fi
unzip -l "$zip"
unzip -q "$zip" -d "$work/zip"
exe=$(echo "$work"/zip/*/vostrel.exe)
check_tool "$root/cmake/wine-run" "$exe"
# The version resource's strings are UTF-16 text inside the executable.
strings -el "$exe" | grep -qx "$version"
strings -el "$exe" | grep -qx "vostrel.exe"
echo "ok: vostrel.exe carries version $version"
