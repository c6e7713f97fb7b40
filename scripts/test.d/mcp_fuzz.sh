#!/usr/bin/env bash
# Fuzzes the MCP line handler with libFuzzer for LIRVEX_FUZZ_SECONDS (60 by default; longer by hand).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$here/build/fuzz"
seconds="${LIRVEX_FUZZ_SECONDS:-60}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLIRVEX_FUZZ=ON -DLIRVEX_TESTS=OFF -DLIRVEX_DESKTOP=OFF >/dev/null
cmake --build "$build" --target fuzz_mcp_line -j "${LIRVEX_JOBS:-$(nproc)}"

corpus="$build/corpus/mcp_line"
mkdir -p "$corpus" "$build/artifacts"
# New inputs go to the first folder; the committed seeds are read from the second.
"$build/tests/fuzz/fuzz_mcp_line" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$here/tests/fuzz/mcp_line.dict" -artifact_prefix="$build/artifacts/mcp_line-" \
  "$corpus" "$here/tests/fuzz/mcp_line_corpus"
