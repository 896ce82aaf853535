#!/bin/sh
# Renders the manual page as `man` shows it in each locale a user's shell may
# have: none set at all (a bare Debian's default, ASCII), C, and UTF-8. Each
# must render without a single troff warning, with the page's name line, its
# version and the name of the FILE NAMES example in letters the terminal can
# show.
#
# usage: man_page.sh path/to/man path/to/vostrel.1 version
man=$1
page=$2
version=$3
failures=0

# The locale setting (empty: none), then the example's two names as the page
# must show them in it.
check() {
  setting=$1
  label=${setting:-no locale set}
  shift
  # Nothing from this shell's own locale may leak into the run.
  warnings=$(env -i PATH="$PATH" MANWIDTH=80 $setting \
    "$man" --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf 'FAIL (%s): troff warnings:\n%s\n' "$label" "$warnings"
    failures=$((failures + 1))
  fi
  # Justified, wrapped text: each run of blanks and line breaks as one blank.
  text=$(env -i PATH="$PATH" MANWIDTH=80 $setting "$man" -l "$page" 2>/dev/null |
    tr -s ' \n' '  ')
  for piece in 'vostrel - extract or insert' "vostrel $version" "$@"; do
    if ! printf '%s\n' "$text" | grep -qF -- "$piece"; then
      echo "FAIL ($label): the page does not show \"$piece\""
      failures=$((failures + 1))
    fi
  done
}

check "" "(golos.fuz" "golos.xwm)"
check "LC_ALL=C" "(golos.fuz" "golos.xwm)"
# C.UTF-8 comes with the C library on Debian 12 and later; elsewhere the
# row would test the ASCII fallback once more.
if locale -a 2>/dev/null | grep -qix 'c\.utf-*8'; then
  check "LANG=C.UTF-8" \
    "$(printf '(\320\263\320\276\320\273\320\276\321\201.\321\204\321\203\320\267')" \
    "$(printf '\320\263\320\276\320\273\320\276\321\201.xwm)')"
fi
[ "$failures" -eq 0 ]
