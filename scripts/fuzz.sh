#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# on its seed corpus (fuzz/corpus/<target>).  New inputs go to a scratch
# corpus, never into the repository.
#   scripts/fuzz.sh [seconds per target] [target ...]
# KOV_FUZZ_BUILD_DIR picks the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
dir=${KOV_FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -G Ninja -S . -B "$dir" -DKOV_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Undefined behaviour counts as a failure, like a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  start=$(date +%s)
  if "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$scratch/$t-" "$scratch/$t" "${seeds[@]}" >"$scratch/$t.log" 2>&1; then
    echo "$t: ran clean for $(( $(date +%s) - start )) s"
  else
    echo "$t: FAILED after $(( $(date +%s) - start )) s"
    tail -40 "$scratch/$t.log"
    # Keep the failing input where it can be replayed.
    for a in "$scratch/$t"-*; do
      [ -e "$a" ] || continue
      keep=$(mktemp "${TMPDIR:-/tmp}/kov-fuzz-$t.XXXXXX")
      cp "$a" "$keep"
      echo "  failing input kept as $keep"
    done
    status=1
  fi
done
exit $status
