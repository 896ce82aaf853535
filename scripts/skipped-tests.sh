#!/bin/sh
# Says why each test of a CTest run did not run, from the JUnit file the run
# wrote: CTest lists only their names, and their reasons are in their output,
# which it shows nowhere. Tests with the same reason are listed under it,
# once per reason. Prints nothing when every test ran.
#
# usage: skipped-tests.sh path/to/junit.xml
set -eu
junit=$1
[ -f "$junit" ] || { echo "$junit: no such file" >&2; exit 1; }
awk '
  function attribute(line, key) {
    if (!match(line, " " key "=\"[^\"]*\"")) return ""
    return unescape(substr(line, RSTART + length(key) + 3,
                           RLENGTH - length(key) - 4))
  }
  function unescape(text) {
    gsub(/&lt;/, "<", text)
    gsub(/&gt;/, ">", text)
    gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text)
    gsub(/&amp;/, "\\&", text)
    return text
  }
  # The reason in a test output: what GoogleTest prints between its
  # "file:line: Skipped" and "[  SKIPPED ]" lines, or the rest of a line
  # that says "skipped: ", as the scripts and stand-in tests do.
  function reason_of(   i, found, text) {
    for (i = 1; i <= lines; i++) {
      if (output[i] ~ /: Skipped$/) {
        text = ""
        for (i++; i <= lines && output[i] !~ /^\[  SKIPPED \]/; i++)
          text = text (text == "" ? "" : " ") output[i]
        if (text != "") return text
      }
    }
    for (i = 1; i <= lines; i++) {
      found = index(output[i], "skipped: ")
      if (found) return substr(output[i], found + 9)
    }
    for (i = 1; i <= lines; i++)
      if (output[i] != "") return output[i]
    return message
  }
  /<testcase / {
    name = attribute($0, "name")
    status = attribute($0, "status")
    message = ""
    lines = 0
  }
  /<skipped message=/ { message = attribute($0, "message") }
  /<system-out>/ { inside = 1; sub(/.*<system-out>/, "") }
  inside {
    text = $0
    if (sub(/<\/system-out>.*/, "", text)) inside = 0
    if (inside || text != "") output[++lines] = unescape(text)
  }
  /<\/testcase>/ && status == "notrun" {
    reason = reason_of()
    if (!(reason in tests)) order[++reasons] = reason
    tests[reason] = tests[reason] "    " name "\n"
    skipped++
  }
  END {
    if (!skipped) exit
    print "Why " skipped (skipped == 1 ? " test" : " tests") " did not run:"
    for (i = 1; i <= reasons; i++) printf "  %s\n%s", order[i], tests[order[i]]
  }
' "$junit"
