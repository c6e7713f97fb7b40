#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit tests under AddressSanitizer/UBSan,
# the thread tests under ThreadSanitizer, then the front-end and end-to-end suites.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install_deps.sh

# Build the front end first so the executable embeds the real page (else a placeholder page).
if [ -f ui/package.json ]; then
  (cd ui && npm run build >/dev/null)
fi

jobs="$(nproc)"
build="$here/build/test"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_SANITIZE=ON -DLIRVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# No test, and no executable a suite starts, reaches the public model hub: a closed local port instead.
export LIRVEX_MODEL_HUB_URL="http://127.0.0.1:9"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# Extra suites register themselves as scripts/test.d/*.sh (front end, thread sanitizer, end to end).
for suite in "$here"/scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $(basename "$suite" .sh)"
  bash "$suite"
done
