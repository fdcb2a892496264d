#!/usr/bin/env bash
# Every catalogue key that the code names must be in the message table.
set -euo pipefail
src=$2
table=$src/share/krv/messages.tsv
units=$(grep -v '^#' "$table" | cut -f1 | grep : | cut -d: -f1 | sort -u | paste -sd'|')
# The keys are read once: a pipe into grep -q would fail under pipefail whenever grep stops
# reading before cut has written everything.
keys=$(cut -f1 "$table")
missing=0
while IFS= read -r key; do
  if ! grep -qxF "$key" <<< "$keys"; then
    echo "key used in the code but missing from the message table: $key"
    missing=1
  fi
done < <( { grep -rhoE "\"($units):[A-Za-z0-9_.+-]+\"" "$src/src" "$src/norvix" "$src/PELMAR_SDIF" 2>/dev/null || true
            grep -rhoE 'lang_getmessage\("[^"]+"' "$src/src" "$src/norvix" "$src/PELMAR_SDIF" 2>/dev/null \
              | sed 's/^lang_getmessage(//' || true; } | tr -d '"' | sort -u)
exit $missing
