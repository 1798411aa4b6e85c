#!/usr/bin/env bash
# Builds the program and every test with the "ubsan" preset (g++ 12,
# UndefinedBehaviorSanitizer, float-to-integer overflow included) and runs the unit and
# whole-program tests under it; the browser suites are left out. The first finding
# stops the process that makes it, so the test fails with the report in its output.
#
#   tools/sanitize/run.sh [ctest arguments...]    # e.g. -R Scoring
#
# Environment: SANITIZE_JOBS (build jobs, default 4), SANITIZE_TESTS (tests at once,
# default the build jobs). The build goes to build-ubsan/. Not part of CI: it compiles
# everything again, without the normal build's cache.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${SANITIZE_JOBS:-4}
tests=${SANITIZE_TESTS:-$jobs}

cmake --preset ubsan >/dev/null
ninja -C build-ubsan -j"$jobs"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd build-ubsan
ctest -j"$tests" -LE browser --output-on-failure --timeout 900 "$@"
