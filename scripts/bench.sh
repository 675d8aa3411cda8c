#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (optimised, with -DKOV_BUILD_BENCH=ON)
# and runs every bench_* program.  The update and fetch benchmarks compare
# with Debian's python3-whisper and the daemon benchmark with its
# graphite-carbon (carbon-cache, run by the benchmark itself on loopback with
# a private configuration, never as the system service), and the graph
# benchmark with gnuplot-nox's pngcairo terminal; all are installed first
# where they are missing.
#
#     scripts/bench.sh [runs]      (default: 1 run of each benchmark)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-1}"

missing=()
for p in python3-whisper graphite-carbon gnuplot-nox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -G Ninja -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOV_BUILD_BENCH=ON -DKOV_BUILD_TESTS=OFF >/dev/null
# Every bench_* target (and what it needs), not the rest of the tree.
mapfile -t benches < <(ninja -C "$root/build-bench" -t targets all |
  sed -n 's/^\(bench_[A-Za-z0-9_]*\): phony$/\1/p')
ninja -C "$root/build-bench" "${benches[@]}"

for ((i = 1; i <= runs; i++)); do
  [ "$runs" -gt 1 ] && echo "== run $i of $runs"
  for bench in "${benches[@]}"; do
    echo "== $bench"
    "$root/build-bench/bench/$bench"
  done
done
