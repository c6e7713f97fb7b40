#!/usr/bin/env bash
# Fuzzes the MCP line handler and the readers of untrusted account texts ("lirvex:" links, stored sessions,
# token payloads) with libFuzzer, each for LIRVEX_FUZZ_SECONDS (60 by default; longer by hand).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$here/build/fuzz"
seconds="${LIRVEX_FUZZ_SECONDS:-60}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLIRVEX_FUZZ=ON -DLIRVEX_TESTS=OFF -DLIRVEX_DESKTOP=OFF >/dev/null
cmake --build "$build" --target fuzz_mcp_line fuzz_deep_link -j "${LIRVEX_JOBS:-$(nproc)}"

# fuzz NAME MAX_LEN [FLAGS...]: new inputs go to the first folder; the committed seeds are read from the second.
fuzz() {
  local name="$1" max_len="$2"
  shift 2
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$@" "$corpus" "$here/tests/fuzz/${name}_corpus"
}
fuzz mcp_line 4096 -dict="$here/tests/fuzz/mcp_line.dict"
fuzz deep_link 2048
