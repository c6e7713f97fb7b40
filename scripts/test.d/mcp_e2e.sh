#!/usr/bin/env bash
# Drives "lirvex_desktop --mcp" through the official MCP client library and the MCP inspector's command line.
# Uses the build of scripts/test.sh (build/test), building the two programs it needs when they are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${LIRVEX_TEST_BUILD:-$here/build/test}"

if [ ! -x "$build/lirvex_desktop" ] || [ ! -x "$build/tests/lirvex_e2e_seed" ] || [ ! -x "$build/tests/lirvex_e2e_install" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_SANITIZE=ON >/dev/null
  cmake --build "$build" --target lirvex_desktop lirvex_e2e_seed lirvex_e2e_install -j "${LIRVEX_JOBS:-$(nproc)}"
fi
if [ ! -d "$here/tests/e2e/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here/tests/e2e" && npm ci --no-audit --no-fund >/dev/null)
fi

version="$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$build/generated/lirvex_version.h")"
cd "$here/tests/e2e"
LIRVEX_EXE="$build/lirvex_desktop" LIRVEX_E2E_SEED="$build/tests/lirvex_e2e_seed" \
  LIRVEX_E2E_INSTALL="$build/tests/lirvex_e2e_install" LIRVEX_VERSION="$version" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" node --test mcp/
