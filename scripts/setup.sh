#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the application or the tests.
#
#   scripts/setup.sh run     install, build, start the application
#   scripts/setup.sh test    install, build, run every test
#   scripts/setup.sh build   install and build only
#
# DL_JOBS=N limits the build and the tests to N parallel jobs.
#
# Debian packages come from scripts/apt-packages.txt; npm packages from every
# package-lock.json in the tree (installed with `npm ci`, pinned versions).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${DL_BUILD_DIR:-$ROOT/build}"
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

build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja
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
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
    ;;
  build)
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|build" >&2
    exit 2
    ;;
esac
