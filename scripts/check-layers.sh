#!/usr/bin/env bash
# The rooms of the product code stand one above another: a file includes only
# headers of its own room or of a room below it, so no circle can form, and
# no room holds more than a third of the product's lines. Tests are left out:
# a room's tests may use what stands above it to build their fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."

# From the bottom up; rooms on one line stand side by side and use none of
# each other.
layers=(
  "fileio/base"
  "fileio/folder"
  "fileio/access"
  "fileio/walk fileio/replace fileio/log"
  "container"
  "app"
)
declare -A level
for i in "${!layers[@]}"; do
  for room in ${layers[$i]}; do level[$room]=$i; done
done

room_of() {
  local path=$1
  for room in "${!level[@]}"; do
    case $path in "$room"/*) echo "$room"; return;; esac
  done
}

status=0
files=$(git ls-files 'app/*.cpp' 'app/*.h' 'container/*.cpp' 'container/*.h' \
                     'fileio/*.cpp' 'fileio/*.h' | grep -v '_test\.cpp$')
for file in $files; do
  from=$(room_of "$file")
  if [ -z "$from" ]; then
    echo "in no room: $file"; status=1; continue
  fi
  while read -r header; do
    to=$(room_of "$header")
    [ -n "$to" ] || continue
    [ "$to" = "$from" ] && continue
    if [ "${level[$to]}" -ge "${level[$from]}" ]; then
      echo "$file includes $header: $to does not stand below $from"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done

total=$(cat $files | wc -l)
for room in "${!level[@]}"; do
  lines=$(cat $(echo "$files" | grep "^$room/") /dev/null | wc -l)
  if [ $((lines * 3)) -gt "$total" ]; then
    echo "$room holds $lines of $total product lines, more than a third"
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: every room includes only rooms below it; none holds a third of $total lines"
exit $status
