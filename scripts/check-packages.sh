#!/usr/bin/env bash
# Checks the packages `cmake --workflow --preset package` wrote: lintian
# finds no error or warning in the Debian package; the tool unpacked from it
# and from the tarball extracts and replaces the audio of a sample container
# and its manual page renders; each package holds exactly its files; the
# folder holds the packages and their SHA256SUMS and nothing else; the tool
# unpacked from the Windows zip does the same under Wine and carries the
# version in its version resource; every text file of the zip reads well in
# Notepad (printable ASCII, CRLF line breaks, lines of at most 78 columns
# but for the manual's examples), its MANUAL.txt is the whole manual page,
# its README.txt and CHANGELOG.txt have every word of the Markdown files
# they are made of, in order, and its LICENSE.txt is the licence; every entry of the tarball
# and the Debian package is root's with fixed modes, and no entry of the zip
# has an extra field (where the builder's ids would be); the tarball holds no
# folder, and the README's line unpacks it into a prefix in use without
# changing any folder there; an ordinary user's build of the same sources
# (run as root, user 65534) packs the same bytes, the zip's included. Without
# the zip (no cross compiler) its checks are skipped with a line that says
# so, and so is the ordinary user's build when not run as root, except under
# CI=true, where either is a failure.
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
# The time configure stamped the packages with.
stamp_epoch=$(sed -n 's/^set(CPACK_VOSTREL_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' \
  build/package/CPackConfig.cmake)
[ -n "$stamp_epoch" ] || { echo "build/package/CPackConfig.cmake gives no time stamp"; exit 1; }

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
  skip_zip="Windows zip not checked: none was built (no x86_64-w64-mingw32-g++-posix when the packages were made)"
elif [ ! -x /usr/lib/wine/wine64 ] && [ "${CI:-}" != true ]; then
  skip_zip="Windows zip not checked: wine64 is not installed to run it"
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
[ -f "$zip" ] && expect_files "$zip" "in its folder: "{vostrel.exe,MANUAL.txt,README.txt,LICENSE.txt,CHANGELOG.txt}

# Reads a `tar -tv --numeric-owner --full-time` listing (in UTC) and fails
# on any entry that is not root's (0/0), has other modes than 0755 for
# folders and the program and 0644 for the rest, is neither a folder nor a
# plain file, or carries another time than the sources'.
expect_entries() {
  local stamp
  stamp=$(date -u -d "@$stamp_epoch" '+%Y-%m-%d %H:%M:%S')
  awk -v label="$1" -v stamp="$stamp" '
    {
      if ($1 ~ /^d/) want = "drwxr-xr-x"
      else if ($6 ~ /(^|\/)usr\/bin\/vostrel$/) want = "-rwxr-xr-x"
      else want = "-rw-r--r--"
      if ($1 != want || $2 != "0/0" || $4 " " $5 != stamp) {
        print label ": " $0 "  (expected " want " 0/0 " stamp ")"
        bad = 1
      }
    }
    END {
      if (NR == 0) { print label ": no entries"; bad = 1 }
      exit bad
    }'
  echo "ok: every entry of $1 is 0/0 with fixed modes, stamped $stamp UTC"
}
TZ=UTC tar -tvzf "$tarball" --numeric-owner --full-time | expect_entries "$(basename "$tarball")"
dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --numeric-owner --full-time |
  expect_entries "$(basename "$deb")"

# Fails on any entry of the zip `$1` that carries an extra field (where a zip
# records the builder's user and group ids, or times of its own), has
# another time than the sources' (its DOS time, written in UTC, rounded up
# to even seconds as DOS times are), or other modes than the tarball's.
expect_zip_entries() {
  local stamp
  stamp=$(date -u -d "@$(((stamp_epoch + 1) / 2 * 2))" '+%Y%m%d.%H%M%S')
  zipinfo -T "$1" | awk -v label="$2" -v stamp="$stamp" '
    # An entry: mode, version, system, size, flags, method, time, name. The
    # second letter of the flags is "-" or "l" where there is no extra field.
    NF >= 8 && $7 ~ /^[0-9]+\.[0-9]+$/ {
      entries++
      want = $8 ~ /\/vostrel\.exe$/ ? "-rwxr-xr-x" : "-rw-r--r--"
      if ($1 != want || substr($5, 2, 1) !~ /[-l]/ || $7 != stamp) {
        print label ": " $0 "  (expected " want ", no extra field, " stamp ")"
        bad = 1
      }
    }
    END {
      if (!entries) { print label ": no entries"; bad = 1 }
      exit bad
    }'
  echo "ok: no entry of $2 has an extra field, each has fixed modes and is stamped $stamp UTC"
}
if [ -f "$zip" ]; then
  expect_zip_entries "$zip" "$(basename "$zip")"
fi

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
# The README's line for /usr/local (continued lines joined), run as it
# stands into a folder standing in for a /usr/local in use: every folder
# that was there keeps its mode, owner and time (or has the time of a file
# just put into it), and keeps every one of these that the README says the
# folders keep.
readme_line=$(sed -e ':a' -e '/\\$/{N;s/ *\\\n */ /;ba' -e '}' README.md |
              sed -n 's/^ *sudo \(tar .* -C \/usr\/local .*\)$/\1/p')
[ "$(printf '%s\n' "$readme_line" | wc -l)" = 1 ] && [ -n "$readme_line" ] ||
  { echo "README.md has no single tar line for /usr/local"; exit 1; }
prefix=$work/tar
mkdir -p "$prefix/bin" "$prefix/share/man/man1" "$prefix/share/doc"
chgrp 50 "$prefix/bin" "$prefix/share"
chmod 2775 "$prefix/bin" "$prefix/share"
chmod 0750 "$prefix/share/man"
touch -d @1000000000 "$prefix" "$prefix/bin" "$prefix/share" "$prefix/share/man" \
  "$prefix/share/man/man1" "$prefix/share/doc"
folders_before=$(cd "$prefix" && find . -type d -exec stat -c '%n %a %u:%g %Y' {} +)
unpacked_at=$(date +%s)
readme_line=${readme_line//<version>/$version}
readme_line=${readme_line//\/usr\/local/\"\$prefix\"}
echo "$readme_line"
(cd "$packages" && eval "$readme_line")
while read -r name mode owner time; do
  now=$(cd "$prefix" && stat -c '%a %u:%g %Y' "$name")
  if [ "${now% *}" != "$mode $owner" ] ||
     { [ "${now##* }" != "$time" ] && [ "${now##* }" -lt "$unpacked_at" ]; }; then
    echo "unpacking changed the folder $name: $mode $owner $time, now $now"
    exit 1
  fi
done <<<"$folders_before"
promised=$(tr '\n' ' ' <README.md | tr -s ' ' |
           sed -n 's/.*the folders already there keep their \([^:.(]*[^:.( ]\).*/\1/p')
[ -n "$promised" ] ||
  { echo "README.md does not say what the folders already there keep"; exit 1; }
for kept in $(sed 's/,/ /g; s/ and / /g' <<<"$promised"); do
  case $kept in
    modes) format=%a ;;
    owners) format=%u:%g ;;
    times) format=%Y ;;
    *) echo "README.md says the folders keep their $kept, which is not checked here"; exit 1 ;;
  esac
  while read -r name mode owner time; do
    case $kept in
      modes) was=$mode ;;
      owners) was=$owner ;;
      times) was=$time ;;
    esac
    now=$(cd "$prefix" && stat -c "$format" "$name")
    if [ "$now" != "$was" ]; then
      echo "README.md says the folders keep their $promised; $name had $kept $was, now $now"
      exit 1
    fi
  done <<<"$folders_before"
done
echo "ok: the folders of the prefix keep their $promised, as README.md says"
# Any folder entry would be applied the same way by a tar line of the
# user's own.
if tar -tzf "$tarball" | grep '/$'; then
  echo "$(basename "$tarball") holds the folder entries above"
  exit 1
fi
echo "ok: the README's line changes no folder of the prefix, and the tarball holds no folder"
expected_tree=$(printf '%s\n' bin/vostrel share/doc/vostrel/CHANGELOG.md \
  share/doc/vostrel/LICENSE share/doc/vostrel/README.md \
  share/man/man1/vostrel.1.gz)
[ "$(cd "$work/tar" && find . -type f | sed 's|^\./||' | sort)" = "$expected_tree" ]
check_tool "$work/tar/bin/vostrel"

echo "== the packages as an ordinary user builds them"
# The same sources configured, built and packed by user 65534 with umask 002
# (a user and a umask no root build has, which CPack alone would record in
# the packages) must give the same tarball, Debian package and, where the
# root build made one, zip.
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  reason="not run as root, which alone can build as another user"
  command -v setpriv >/dev/null || reason="setpriv (util-linux) is not installed"
  if [ "${CI:-}" = true ]; then
    echo "the ordinary user's build cannot run: $reason" >&2
    exit 1
  fi
  echo "Ordinary user's build skipped: $reason"
else
  chmod 711 "$work"
  user_home="$work/user"
  mkdir -p "$user_home/src"
  tar -C "$root" --exclude=./build --exclude=./out --exclude=./.git -cf - . |
    tar -C "$user_home/src" -xf -
  chown -R 65534:65534 "$user_home"
  user_compared=("$tarball" "$deb")
  windows_package=OFF
  if [ -f "$zip" ]; then
    user_compared+=("$zip")
    windows_package=ON
  fi
  if ! (cd "$user_home/src" && SOURCE_DATE_EPOCH=$stamp_epoch HOME=$user_home \
        setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
          umask 002 &&
          cmake --preset package -DVOSTREL_WINDOWS_PACKAGE="$1" &&
          cmake --build --preset package &&
          cpack --preset package' sh "$windows_package" >"$user_home/build.log" 2>&1); then
    tail -40 "$user_home/build.log"
    echo "the ordinary user's build failed" >&2
    exit 1
  fi
  user_packages=$user_home/src/$packages
  TZ=UTC tar -tvzf "$user_packages/$(basename "$tarball")" --numeric-owner --full-time |
    expect_entries "user 65534's $(basename "$tarball")"
  # What the files of a package hold, without the archive's own data.
  contents_of() {
    case $1 in
      *.deb) dpkg-deb --fsys-tarfile "$1" | tar -xOf - ;;
      *.tar.gz) tar -xOzf "$1" ;;
      *.zip) unzip -p "$1" ;;
    esac | sha256sum
  }
  for package in "${user_compared[@]}"; do
    user_package=$user_packages/$(basename "$package")
    if ! cmp "$package" "$user_package"; then
      echo "$(basename "$package") differs between the root build and user 65534's"
      [ "$(contents_of "$package")" = "$(contents_of "$user_package")" ] ||
        echo "(so do the files in it: were the sources changed after $packages was made?)"
      exit 1
    fi
  done
  echo "ok: user 65534 built the same packages:" "${user_compared[@]##*/}"
fi

echo "== Windows zip"
if [ -n "${skip_zip:-}" ]; then
  echo "$skip_zip"
  exit 0
fi
unzip -l "$zip"
unzip -q "$zip" -d "$work/zip"
exe=$(echo "$work"/zip/*/vostrel.exe)
check_tool "$root/cmake/wine-run" "$exe"
# Every text file as Notepad shows it well, whatever encoding it guesses and
# however wide its window: plain ASCII, no overstriking or escapes, every
# line ending in CRLF (no lone CR or LF), and no line wider than 78 columns,
# but for a line the manual page sets as it stands (an example of what the
# tool writes, which must not be broken).
cr=$(printf '\r')
zcat "$work/deb/usr/share/man/man1/vostrel.1.gz" >"$work/page"
# The page's source as its example lines read once rendered: an escaped
# hyphen is a hyphen.
sed 's/\\-/-/g' "$work/page" >"$work/page-lines"
for text in "$(dirname "$exe")"/*; do
  name=$(basename "$text")
  [ "$name" != vostrel.exe ] || continue
  if LC_ALL=C grep -n "[^ -~$cr]" "$text" | head -5 | grep .; then
    echo "$name: the lines above hold characters other than printable ASCII"
    exit 1
  fi
  lf_count=$(tr -cd '\n' <"$text" | wc -c)
  cr_count=$(tr -cd '\r' <"$text" | wc -c)
  crlf_count=$(grep -c "$cr\$" "$text" || true)
  if [ "$lf_count" = 0 ] || [ "$cr_count" != "$lf_count" ] ||
     [ "$crlf_count" != "$lf_count" ] || [ "$(tail -c 1 "$text" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "$name: $lf_count LF, $cr_count CR, $crlf_count CRLF: not every line ends in CRLF"
    exit 1
  fi
  tr -d '\r' <"$text" | awk 'length > 78' | while IFS= read -r line; do
    stripped=$(sed 's/^ *//' <<<"$line")
    if [ "$name" != MANUAL.txt ] || ! grep -qxF -- "$stripped" "$work/page-lines"; then
      echo "$name: a line of ${#line} columns, more than 78:"
      echo "$line"
      exit 1
    fi
  done || exit 1
  echo "ok: $name is printable ASCII with CRLF line breaks, 78 columns wide"
done
manual=$(dirname "$exe")/MANUAL.txt
tr -d '\r' <"$manual" >"$work/manual-lines"
sed -n 's/^\.SH *//p' "$work/page" | tr -d '"' |
  while read -r heading; do
    grep -qxF "$heading" "$work/manual-lines" ||
      { echo "MANUAL.txt has no section $heading"; exit 1; }
  done
grep -q "^vostrel $version " "$work/manual-lines" ||
  { echo "MANUAL.txt does not give version $version"; exit 1; }
echo "ok: MANUAL.txt is the manual page"
# The words a reader reads, one a line: in the Markdown, without the
# README's recipe markers and code fences; in the text, without the rules
# under headings and table headers. Letters and digits only, so that markup
# and the ASCII stand-ins of other characters make no difference.
markdown_words() {
  grep -v -e '^<!--.*-->$' -e '^```' "$1" | LC_ALL=C tr -c 'A-Za-z0-9' '\n' | grep .
}
text_words() {
  tr -d '\r' <"$1" | grep -vE '^[-= ]+$' | LC_ALL=C tr -c 'A-Za-z0-9' '\n' | grep .
}
for document in README CHANGELOG; do
  if ! diff <(markdown_words "$work/tar/share/doc/vostrel/$document.md") \
            <(text_words "$(dirname "$exe")/$document.txt") >"$work/words"; then
    head -20 "$work/words"
    echo "$document.txt does not have the words of $document.md (< the Markdown, > the text)"
    exit 1
  fi
done
tr -d '\r' <"$(dirname "$exe")/LICENSE.txt" | cmp - "$work/tar/share/doc/vostrel/LICENSE"
echo "ok: README.txt and CHANGELOG.txt say what the Markdown files say, LICENSE.txt is the licence"
# The version resource's strings are UTF-16 text inside the executable.
strings -el "$exe" | grep -qx "$version"
strings -el "$exe" | grep -qx "vostrel.exe"
echo "ok: vostrel.exe carries version $version"
