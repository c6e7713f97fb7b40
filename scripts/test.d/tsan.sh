#!/usr/bin/env bash
# The folder-watcher and indexer-worker tests under ThreadSanitizer, in a build directory of their own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
build="$here/build/tsan"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_TSAN=ON -DLIRVEX_SANITIZE=OFF \
  -DLIRVEX_DESKTOP=OFF -DLIRVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target test_watcher test_indexer_worker test_indexer_engine
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^(watcher|indexer_worker|indexer_engine)$'
