#!/usr/bin/env bash
# Installs what is missing, configures and builds, checks that the Release build of the programs
# builds too, and runs every test.
#   scripts/test.sh            # build in ./build and run all tests
# Environment: BUILD_DIR (default build), KESTRIN_SANITIZE (address or thread),
# JOBS (parallel jobs, default the number of cores), KESTRIN_SKIP_RELEASE=1 skips the Release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
# ccache shares objects between work trees and runs; objects that use the tests' precompiled
# header are cached too.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cmake -S "$root" -B "$build" -G Ninja -DKESTRIN_WERROR=ON -DKESTRIN_SANITIZE="${KESTRIN_SANITIZE:-}"
cmake --build "$build" -j"$jobs"
if [ -z "${KESTRIN_SANITIZE:-}" ] && [ "${KESTRIN_SKIP_RELEASE:-0}" != 1 ]; then
  # The programs and libraries as a packager builds them: optimised, warnings shown, not fatal.
  cmake -S "$root" -B "$build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BENCH=OFF \
        -DKESTRIN_TESTS=OFF
  cmake --build "$build-release" -j"$jobs"
fi
cd "$build"
ctest --output-on-failure -j"$jobs"
