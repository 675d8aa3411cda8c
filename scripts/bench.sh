#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (optimised, with -DKOV_BUILD_BENCH=ON)
# and runs them.  The update benchmark compares with Debian's python3-whisper,
# which is installed first where it is missing.
#
#     scripts/bench.sh [runs]      (default: 1 run of each benchmark)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-1}"

if ! dpkg-query -W -f='${Status}' python3-whisper 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: python3-whisper"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends python3-whisper
fi

cmake -G Ninja -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOV_BUILD_BENCH=ON -DKOV_BUILD_TESTS=OFF >/dev/null
ninja -C "$root/build-bench" bench_update

for ((i = 1; i <= runs; i++)); do
  [ "$runs" -gt 1 ] && echo "== run $i of $runs"
  "$root/build-bench/bench/bench_update"
done
