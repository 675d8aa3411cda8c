#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds kov and runs the whole test suite.
#   scripts/test.sh              the normal build, in build/
#   KOV_SANITIZE=1 scripts/test.sh   AddressSanitizer + UBSan build, in build-asan/
#   KOV_TSAN=1 scripts/test.sh       ThreadSanitizer build of the daemon and the
#                                    thread-safe library, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

jobs=$(nproc)
select=()
targets=()
if [ "${KOV_TSAN:-0}" = 1 ]; then
  dir=build-tsan
  extra=(-DKOV_TSAN=ON -DKOV_BUILD_BENCH=OFF)
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  select=(-R '^(Daemon(Protocol|Options|Journal)|Kovcached|ClientTest|ThreadContext|UpdateThreads)')
  targets=(--target kovcached kov_daemon_protocol_test kov_daemon_journal_test
           kov_daemon_kovcached_test kov_client_test
           kov_thread_safe_test kov_update_th_test)
elif [ "${KOV_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  extra=(-DKOV_SANITIZE=ON -DKOV_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  extra=()
fi

cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${select[@]}"
