#!/usr/bin/env bash
# Compares the library list answers of two builds on one library file:
#   scripts/compare-library-answers.sh OLD_DLCTL NEW_DLCTL LIBRARY_DB
# Each dlctl answers list_recordings (several pages) and list_recording_index
# on its own copy of the file; the answers must agree byte for byte.
set -euo pipefail
old="$1" new="$2" db="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for args in '{}' '{"limit":1000}' '{"limit":7,"offset":3}' '{"offset":100000}'; do
  for cmd in list_recordings list_recording_index; do
    [ "$cmd" = list_recording_index ] && [ "$args" != '{}' ] && continue
    for side in old new; do
      mkdir -p "$work/$side/DuskLanterns"
      cp "$db" "$work/$side/DuskLanterns/library.db"
      bin="$old"; [ "$side" = new ] && bin="$new"
      APPDATA="$work/$side" "$bin" invoke "$cmd" "$args" > "$work/$side.out"
    done
    if cmp -s "$work/old.out" "$work/new.out"; then
      echo "same: $cmd $args ($(wc -c < "$work/new.out") bytes)"
    else
      echo "DIFFERENT: $cmd $args"; cmp "$work/old.out" "$work/new.out" | head -1 || true
      status=1
    fi
  done
done
exit $status
