#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset (clang 16, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs them, a few at a time, each for a while.
#
#   tools/fuzz/run.sh [target...]     # default: every tools/fuzz/*_fuzz.cpp
#
# Environment: FUZZ_SECONDS (per target, default 600), FUZZ_PARALLEL (targets at once,
# default 3), FUZZ_JOBS (build jobs, default 4). Working corpora, crash artifacts and
# logs go to build-fuzz/; the seeds in tools/fuzz/corpus/ are never changed. A target
# that finds a crash, a hang or a sanitizer report stops and leaves the input under
# build-fuzz/artifacts/<target>/; rerun one input with build-fuzz/tools/fuzz/<target> FILE.
# Not part of the normal build or of CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-600}
parallel=${FUZZ_PARALLEL:-3}
jobs=${FUZZ_JOBS:-4}

if ! command -v clang++-16 >/dev/null || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-16 libclang-rt-16-dev
fi

cmake --preset fuzz >/dev/null
ninja -C build-fuzz -j"$jobs" fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tools/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {
  local t=$1 name=${1%_fuzz}
  local corpus=build-fuzz/corpus/$name artifacts=build-fuzz/artifacts/$t/ log=build-fuzz/logs/$t.log
  mkdir -p "$corpus" "$artifacts" build-fuzz/logs
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts")
  [ -f "tools/fuzz/$name.dict" ] && args+=(-dict="tools/fuzz/$name.dict")
  local seeds=()
  [ -d "tools/fuzz/corpus/$name" ] && seeds=("tools/fuzz/corpus/$name")
  # New inputs go to the first folder only: the seeds stay as they are.
  if nice -n 10 "build-fuzz/tools/fuzz/$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "$t: clean"
  else
    echo "$t: FINDING (see $log and $artifacts)"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE" "$log" | sed "s/^/  $t: /" || true
  grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error)" "$log" | head -5 | sed "s/^/  $t: /" || true
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
wait
