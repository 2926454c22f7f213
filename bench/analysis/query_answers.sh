#!/usr/bin/env bash
# Writes every per-pull query's answer (JSON, or the failure text) for each
# package given, one file per query and package, so that two builds can be
# compared with cmp:
#
#   bench/analysis/query_answers.sh DLCTL OUT_DIR VIDEO...
#   cmp -s old/x/spells.json new/x/spells.json
#
# VIDEO is the package's base path (the files are VIDEO.events.parquet and
# VIDEO.meta.json). Spell lists for externals and spell-events: the first few
# spells of the spell list query's answer.
set -euo pipefail

dlctl="$1"
out="$2"
shift 2
for video in "$@"; do
  dir="$out/$(basename "$video")"
  mkdir -p "$dir"
  answer() {
    local name="$1"
    shift
    # The exit status is part of the answer: a failure's text goes to stderr.
    local rc=0
    "$dlctl" analysis "$@" >"$dir/$name.json" 2>"$dir/$name.err" || rc=$?
    echo "$rc" >"$dir/$name.rc"
  }
  for q in meter interrupts resurrects players fight-ms npcs auras casts spells melee-hits \
    cast-targets; do
    answer "$q" "$q" "$video"
  done
  spells=$(grep -o '"spell_id":[0-9]*' "$dir/spells.json" | head -5 | cut -d: -f2 | tr '\n' ' ' || true)
  # shellcheck disable=SC2086
  answer spell-events spell-events "$video" $spells
  # shellcheck disable=SC2086
  answer externals externals "$video" $spells
  answer death-ms-1 death-ms "$video" 1
done
