#!/usr/bin/env bash
# Builds the chunker fuzz target with clang's libFuzzer and AddressSanitizer and runs it for about 30 seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$here/build/fuzz"
mkdir -p "$out/chunker-corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$here/src" \
  "$here/tests/fuzz/chunker_fuzz.cpp" "$here/src/indexer/queue/chunker.cpp" "$here/src/util/unicode_text.cpp" \
  $(pkg-config --cflags --libs libutf8proc) -o "$out/chunker_fuzz"
# New inputs found by a run stay in the build folder; the checked-in seeds are read only.
"$out/chunker_fuzz" -max_total_time="${LIRVEX_FUZZ_SECONDS:-30}" -max_len=16384 -timeout=10 \
  "$out/chunker-corpus" "$here/tests/fuzz/corpus/chunker"
