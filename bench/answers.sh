#!/usr/bin/env bash
# Writes the multi-pull comparison's answers of one build, so that two builds
# can be compared byte for byte with cmp.
#
#   bench/answers.sh BIN_DIR OUT_DIR [WORK_DIR]
#
# BIN_DIR holds the build's dlctl and bench_multi, side by side or where a
# build folder has them (tools/dlctl/, bench/analysis/). WORK_DIR (default
# /tmp/dl_answers) keeps the inputs between runs: the benchmark's night of 30
# pulls (written by bench_multi under WORK_DIR/dl_bench_multi) and real pulls
# converted from the shared combat logs (WORK_DIR/real). Both are made once,
# by the first build that runs, so every build answers on the same packages.
# Each answer goes to OUT_DIR/NAME.json; the command's answers (dlctl invoke
# analysis_multi on a library of the real pulls) to OUT_DIR/invoke-NAME.txt.
set -euo pipefail

BIN="$(cd "$1" && pwd)"
DLCTL="$BIN/dlctl"
BENCH="$BIN/bench_multi"
[ -x "$DLCTL" ] || DLCTL="$BIN/tools/dlctl/dlctl"
[ -x "$BENCH" ] || BENCH="$BIN/bench/analysis/bench_multi"
OUT="$2"
WORK="${3:-/tmp/dl_answers}"
LOGS="${DL_LOGS:-/work/shared/data/combat-logs}"
mkdir -p "$OUT" "$WORK"
OUT="$(cd "$OUT" && pwd)"
WORK="$(cd "$WORK" && pwd)"

# The benchmark's packages: the extraction benchmark alone writes them.
NIGHT="$WORK/dl_bench_multi"
if [ ! -f "$NIGHT/pull29.mp4.meta.json" ]; then
  TMPDIR="$WORK" DL_BENCH_NO_DUCKDB=1 "$BENCH" --benchmark_filter=BM_PullExtraction >/dev/null
fi

# Real pulls: each log as the saved slice of a video, wrapped in one encounter.
REAL="$WORK/real"
if [ ! -f "$REAL/done" ]; then
  rm -rf "$REAL"
  mkdir -p "$REAL"
  for log in "$LOGS"/torghast-*.txt.gz; do
    name="$(basename "$log" .txt.gz)"
    video="$REAL/$name.mp4"
    printf 'video' >"$video"
    zcat "$log" | awk '
      NR == 1 { split($0, a, "  "); first = a[1] }
      { print; split($0, a, "  "); last = a[1] }
      /MAP_CHANGE/ && !opened { print first "  ENCOUNTER_START,9999,\"Torghast\",16,5,2453"; opened = 1 }
      END { print last "  ENCOUNTER_END,9999,\"Torghast\",16,5,1,9000000" }' |
      gzip >"$video.clog.gz"
    "$DLCTL" analysis convert "$video" >/dev/null
  done
  touch "$REAL/done"
fi

night=()
for p in $(seq 0 29); do night+=("$NIGHT/pull$p.mp4"); done
real=("$REAL"/*.mp4)

multi() {
  local name="$1"
  shift
  "$DLCTL" analysis multi "$@" >"$OUT/$name.json"
}

multi night "${night[@]}"
multi night-no-cheats --no-cheats "${night[@]}"
multi night-cutoff --cutoff 1 "${night[@]}"
multi night-window --window 1000 4000.5 "${night[@]}"
multi night-cutoff-window --cutoff 2 --window 250 2600 "${night[@]}"
multi real "${real[@]}"
multi real-twice "${real[0]}" "${real[1]}" "${real[0]}"
multi real-cutoff --cutoff 1 "${real[@]}"
multi real-window --window 20 300 "${real[@]}"
multi real-window-miss --window 5000 6000 --no-cheats "${real[@]}"

# The command itself, on a library of the real pulls in a data folder of its own.
DATA="$WORK/data-$(basename "$OUT")"
rm -rf "$DATA"
mkdir -p "$DATA"
ids=""
for v in "${real[@]}"; do
  id="$(XDG_DATA_HOME="$DATA" "$DLCTL" analysis register "$v")"
  ids="$ids${ids:+,}\"$id\""
done
invoke() {
  local name="$1"
  XDG_DATA_HOME="$DATA" "$DLCTL" invoke analysis_multi "$2" >"$OUT/invoke-$name.txt" || true
}
invoke plain "{\"ids\":[$ids]}"
invoke options "{\"ids\":[$ids,\"missing\"],\"deathCutoff\":1,\"window\":[10,400],\"cheats\":false}"
rm -rf "$DATA"
