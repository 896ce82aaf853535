#!/usr/bin/env bash
# Checks the packages `cmake --workflow --preset package` wrote: lintian
# finds no error or warning in the Debian package; the tool unpacked from it
# and from the tarball extracts and replaces the audio of a sample container
# and its manual page renders; the tool unpacked from the Windows zip does
# the same under Wine and carries the version in its version resource.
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
mkdir "$work/tar"
tar -xzf "$tarball" -C "$work/tar"
check_tool "$work"/tar/*/usr/bin/vostrel

echo "== Windows zip"
unzip -l "$zip"
unzip -q "$zip" -d "$work/zip"
exe=$(echo "$work"/zip/*/vostrel.exe)
check_tool "$root/cmake/wine-run" "$exe"
# The version resource's strings are UTF-16 text inside the executable.
strings -el "$exe" | grep -qx "$version"
strings -el "$exe" | grep -qx "vostrel.exe"
echo "ok: vostrel.exe carries version $version"
