#!/usr/bin/env bash
# Installs what is missing, builds twice (g++ release, clang with ASan+UBSan and the fuzz targets)
# and runs every test in both builds; then builds the Debian packages and checks them (lintian,
# install, activation, upgrade, purge: scripts/package-check.sh). Sandbox LAN tests and the
# package check need root; without it they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The compiler cache keeps a machine's later runs short; paths below the checkout are kept
# relative, so another clone of the same tree finds the same entries.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD"
fi

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVENDRAKE_SANITIZE=ON -DVENDRAKE_BUILD_FUZZERS=ON -DVENDRAKE_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

# The packages build once, apart from the tests' builds (Debian's flags, no tests).
status=0
bash scripts/package-check.sh || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || exit $status
