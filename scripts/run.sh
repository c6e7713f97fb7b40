#!/usr/bin/env bash
# Builds the application (release) and starts it. Pass "--mcp" to serve the vault over stdio instead.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install_deps.sh >&2
# The window shows ui/dist: rebuild it when a front-end source is newer than the last build.
if [ -f ui/package.json ] && { [ ! -f ui/dist/index.html ] ||
  [ -n "$(find ui/src ui/index.html ui/package-lock.json ui/vite.config.ts -newer ui/dist/index.html -print -quit)" ]; }; then
  (cd ui && npm run build >&2)
fi
build="$here/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
if [ -x "$here/scripts/install_desktop_entry.sh" ]; then
  bash "$here/scripts/install_desktop_entry.sh" "$build/lirvex_desktop" >&2 || true
fi
exec "$build/lirvex_desktop" "$@"
