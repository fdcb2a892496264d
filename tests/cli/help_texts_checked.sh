#!/usr/bin/env bash
# The catalogue build refuses help texts that do not fit their markup list, raw help texts
# given conversions, and help keys without a text; the table of the source tree passes.
set -uo pipefail
src=$2
build=$3
gen=$build/tools/krv_msggen
table=$src/share/krv/messages.tsv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

run() {  # expectation, description, table
  "$gen" "$3" "$work/out" "$work/sig.cpp" >"$work/log" 2>&1
  local rc=$?
  if { [ "$1" = pass ] && [ $rc -ne 0 ]; } || { [ "$1" = fail ] && [ $rc -eq 0 ]; }; then
    echo "expected $1: $2"; cat "$work/log"; status=1
  fi
}

# Replaces the conversions and text of one key.
with_entry() {  # key, conversions, text
  awk -v key="$1" -v conv="$2" -v text="$3" 'BEGIN { FS = OFS = "\t" }
    $1 == key { print key, conv, text; next } { print }' "$table"
}

run pass "the source table" "$table"

with_entry "leccmd:usage-W" "%s %s" 'one %s and two %s' >"$work/t1"
run fail "a formatted help text with one conversion too many" "$work/t1"

with_entry "leccmd:usage-W" "-" 'no conversion' >"$work/t2"
run fail "a formatted help text without its conversion" "$work/t2"

with_entry "leccmd:usage-W" "%s" 'anchor %s, then %d' >"$work/t3"
run fail "a formatted help text with another conversion" "$work/t3"

with_entry "leccmd:usage-R" "%s" 'raw text %s' >"$work/t4"
run fail "a raw help text with conversions" "$work/t4"

with_entry "leccmd:usage-R" "-" 'raw text: 100% of %d, %n' >"$work/t5"
run pass "a raw help text holding any percent sign" "$work/t5"

grep -v '^leccmd:usage-winn	' "$table" >"$work/t6"
run fail "a help key without a text" "$work/t6"

awk 'BEGIN { FS = OFS = "\t" } $1 == "leccmd:usage-S" { $3 = $3 sprintf("%16384s", "") } { print }' \
  "$table" >"$work/t7"
run fail "a text longer than the catalogue reads" "$work/t7"

exit $status
