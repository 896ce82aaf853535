#!/usr/bin/env bash
# Builds the release binary, makes a small sample container and runs every
# command on it, checking each result byte for byte.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# The first build takes minutes, during which nothing else would be shown.
echo "building build/release/vostrel (minutes the first time)..."
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
vostrel="$root/build/release/vostrel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A container: "FUZE", version 1, a 5-byte lip block, then a tiny RIFF file.
printf 'FUZE\001\000\000\000\005\000\000\000' > header.bin
printf 'LIPxx' > lip.bin
printf 'RIFF\010\000\000\000XWMAdata' > audio.bin
cat header.bin lip.bin audio.bin > sample.fuz
echo "sample.fuz: $(wc -c < sample.fuz) bytes"

echo "\$ vostrel -e sample.fuz /l"
"$vostrel" -e sample.fuz /l
cmp sample.xwm audio.bin && cmp sample.lip lip.bin
echo "  sample.xwm ($(wc -c < sample.xwm) bytes) and sample.lip ($(wc -c < sample.lip) bytes) match what was packed"

printf 'RIFF\004\000\000\000NEW!' > new.xwm
echo "\$ vostrel -i sample.fuz new.xwm"
"$vostrel" -i sample.fuz new.xwm
cat header.bin lip.bin new.xwm | cmp - sample.fuz
echo "  sample.fuz keeps its header and lip block and now holds new.xwm"

echo "\$ vostrel -i sample.fuz audio.bin /l"
"$vostrel" -i sample.fuz audio.bin /l
cat header.bin lip.bin audio.bin | cmp - sample.fuz
echo "  sample.fuz rebuilt from sample.lip and audio.bin, identical to the original"

echo "\$ vostrel -x sample.fuz   (a mistake, on purpose)"
status=0
"$vostrel" -x sample.fuz || status=$?
echo "  exit status $status; errors.log says: $(cat errors.log)"
echo "demo finished: every result matched"
