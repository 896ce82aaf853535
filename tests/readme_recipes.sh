#!/usr/bin/env bash
# Runs every shell recipe of the README the way a reader would paste it, on
# a small folder or tree made here, and checks what it leaves and the status
# it ends with: once where every container is fine, once where one run of
# the tool fails. A recipe is a fenced block right after a line
# `<!-- recipe: NAME -->`; every recipe must have a case below and every
# case a recipe, so that neither can go stale unnoticed.
#
# usage: readme_recipes.sh README.md path/to/vostrel
set -uo pipefail
readme=$1
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/recipes"
ln -s "$tool" "$work/bin/vostrel"
export PATH="$work/bin:$PATH"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- the recipes, as the README has them ------------------------------------
awk -v out="$work/recipes" '
  /^<!-- recipe: [a-z-]+ -->$/ { name = $3; next }
  name != "" && /^```/ && !inside { inside = 1; file = out "/" name; printf "" > file; next }
  inside && /^```/ { inside = 0; close(file); name = ""; next }
  inside { print >> file }
' "$readme"

# name | where the containers lie | what it does | status when one run
# fails (- where the recipe is a sequence that a failure leaves no sense in)
cases='example|folder|example|-
folder-extract|folder|extract|0
tree-extract-find|tree|extract|0
tree-extract|tree|extract|123
tree-extract-parallel|tree|extract|123
folder-insert|folder|insert|0
tree-insert|tree|insert|123'

for recipe in "$work"/recipes/*; do
  name=$(basename "$recipe")
  grep -q "^$name|" <<<"$cases" || fail "README recipe '$name' has no case here"
done

# --- fixtures -----------------------------------------------------------------
# Names are taken apart with the shell's own expansions rather than basename,
# dirname and wc: hundreds of processes fewer for the same bytes.

# The header of a container whose lip block is $1 (its length in bytes, as
# the C locale counts them).
fuz_header() {
  local LC_ALL=C length
  printf -v length '%03o' "${#1}"
  printf 'FUZE\001\000\000\000'
  printf "\\$length\\000\\000\\000"
}
# A container whose lip data and audio name it, so that a mixed-up file shows.
make_container() {
  local path=$1 lip="lip of ${1##*/}"
  mkdir -p "${path%/*}"
  {
    fuz_header "$lip"
    printf '%s' "$lip"
    printf 'RIFF audio of %s' "${path##*/}"
  } >"$path"
}
expected_container() {  # the container at $1 once it holds new audio
  local lip="lip of ${1##*/}"
  fuz_header "$lip"
  printf '%s' "$lip"
  printf 'RIFF new audio for %s' "${1##*/}"
}

# The containers of a case, relative to its folder: names with a space and
# in another script, one ending in .FUZ, one level and two levels down in a
# tree.
containers() {
  if [ "$1" = folder ]; then
    printf '%s\n' 'voice one.fuz' 'голос.fuz' 'LOUD.FUZ'
  else
    printf '%s\n' 'sounds/top.fuz' 'sounds/a/voice one.fuz' 'sounds/a/b/голос.fuz' \
      'sounds/a/Loud.FUZ'
  fi
}

# Lays out a case in $dir; with $2 = broken, one run of the tool will fail:
# a damaged container for extraction, a missing new audio file for insertion.
setup() {
  local layout=$1 broken=$2 kind=$3 c
  if [ "$kind" = example ]; then
    make_container "$dir/voice.fuz"
    printf 'RIFF new audio for voice.fuz' >"$dir/new.xwm"
    [ "$broken" = broken ] && rm "$dir/new.xwm"
    return
  fi
  # New audio lies in edited/ at the container's path relative to the
  # folder the containers are in (edited/a/x.xwm for sounds/a/x.fuz).
  while IFS= read -r c; do
    make_container "$dir/$c"
    if [ "$kind" = insert ]; then
      local rel=${c#sounds/} audio
      audio="$dir/edited/${rel%.*}.xwm"
      mkdir -p "${audio%/*}"
      printf 'RIFF new audio for %s' "${c##*/}" >"$audio"
    fi
  done < <(containers "$layout")
  if [ "$broken" = broken ]; then
    local spot=.
    [ "$layout" = tree ] && spot=sounds/a
    if [ "$kind" = extract ]; then
      printf 'not a container' >"$dir/$spot/broken.fuz"
    else
      make_container "$dir/$spot/lost.fuz"
    fi
  fi
}

check_case() {
  local name=$1 layout=$2 kind=$3 fail_status=$4 broken=$5 status=$6 c
  local label="$name ($broken)"
  local want=0 entries
  [ "$broken" = broken ] && want=$fail_status
  [ "$status" = "$want" ] || fail "$label: status $status, expected $want"
  entries=$(grep -c '^vostrel.exe - ' "$dir/errors.log" 2>/dev/null)
  if [ "$broken" = broken ]; then
    [ "$entries" = 1 ] || fail "$label: $entries errors.log entries, expected 1"
  else
    [ "$entries" = 0 ] || fail "$label: errors.log: $(cat "$dir/errors.log")"
  fi
  if [ "$kind" = example ]; then
    [ "$broken" = broken ] && return
    cmp -s "$dir/voice.xwm" <(printf 'RIFF audio of voice.fuz') ||
      fail "$label: voice.xwm"
    cmp -s "$dir/voice.lip" <(printf 'lip of voice.fuz') || fail "$label: voice.lip"
    cmp -s "$dir/voice.fuz" <(expected_container voice.fuz) ||
      fail "$label: voice.fuz"
    return
  fi
  # Every container that is fine was handled, whatever happened to the
  # broken one.
  while IFS= read -r c; do
    if [ "$kind" = extract ]; then
      cmp -s "$dir/${c%.*}.xwm" <(printf 'RIFF audio of %s' "${c##*/}") ||
        fail "$label: ${c%.*}.xwm"
      cmp -s "$dir/${c%.*}.lip" <(printf 'lip of %s' "${c##*/}") ||
        fail "$label: ${c%.*}.lip"
    else
      cmp -s "$dir/$c" <(expected_container "$c") || fail "$label: $c"
    fi
  done < <(containers "$layout")
  # The loops over a folder name the container that failed.
  if [ "$broken" = broken ] && [ "$layout" = folder ]; then
    grep -qx "failed: \(broken\|lost\).fuz" "$dir/stdout" ||
      fail "$label: no 'failed:' line for the broken container"
  fi
}

# --- every case, fine and broken ------------------------------------------
while IFS='|' read -r name layout kind fail_status; do
  if [ ! -f "$work/recipes/$name" ]; then
    fail "case '$name' has no recipe in the README"
    continue
  fi
  before=$failures
  runs=(fine broken)
  [ "$fail_status" = - ] && runs=(fine)
  for broken in "${runs[@]}"; do
    dir="$work/run-$name-$broken"
    mkdir "$dir"
    setup "$layout" "$broken" "$kind"
    (cd "$dir" && bash "$work/recipes/$name" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
    status=$?
    check_case "$name" "$layout" "$kind" "$fail_status" "$broken" "$status"
  done
  [ "$failures" = "$before" ] && echo "ok: $name"
done <<<"$cases"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "every README recipe does what it says"
