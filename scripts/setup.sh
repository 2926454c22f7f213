#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the application or the tests.
#
#   scripts/setup.sh run     install, build, start the application
#   scripts/setup.sh test    install, build, run every test
#   scripts/setup.sh build   install and build only
#
# DL_JOBS=N limits the build and the tests to N parallel jobs.
# DL_SANITIZE=address,undefined builds into ./build-san with those sanitizers
# and its test step runs the C++ tests there (not the interface's).
#
# Debian packages come from scripts/apt-packages.txt; npm packages from every
# package-lock.json in the tree (installed with `npm ci`, pinned versions).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SANITIZE="${DL_SANITIZE:-}"
if [ -n "$SANITIZE" ]; then
  BUILD_DIR="${DL_BUILD_DIR:-$ROOT/build-san}"
else
  BUILD_DIR="${DL_BUILD_DIR:-$ROOT/build}"
fi
MODE="${1:-build}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  local wanted=() missing=()
  mapfile -t wanted < <(grep -v '^\s*#' "$ROOT/scripts/apt-packages.txt" | sed 's/\s//g' | grep -v '^$')
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

install_npm_packages() {
  local lock dir
  while IFS= read -r lock; do
    dir="$(dirname "$lock")"
    if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
      echo "setup: npm ci in ${dir#$ROOT/}"
      (cd "$dir" && npm ci --no-audit --no-fund)
      touch "$dir/node_modules"
    fi
  done < <(find "$ROOT" -name node_modules -prune -o -name 'build*' -prune -o \
             -name package-lock.json -print | sort)
}

# DL_JOBS caps the parallel build and test jobs (default: one per processor).
JOBS="${DL_JOBS:-$(nproc)}"

# The test run (and so CI) fails on a warning in the project's own code; a
# plain build only shows it.
WERROR=OFF
if [ "$MODE" = test ]; then WERROR=ON; fi

build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DDL_WARNINGS_AS_ERRORS="$WERROR" -DDL_SANITIZE="$SANITIZE"
  ninja -C "$BUILD_DIR" -j "$JOBS"
}

install_debian_packages
install_npm_packages
build

case "$MODE" in
  run)
    exec "$BUILD_DIR/app/dusklanterns"
    ;;
  test)
    if [ -n "$SANITIZE" ]; then
      export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}"
      export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
      export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan-suppressions.txt}"
      ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 1800 -LE ui
    else
      ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
    fi
    ;;
  build)
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|build" >&2
    exit 2
    ;;
esac
