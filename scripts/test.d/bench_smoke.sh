#!/usr/bin/env bash
# The benchmarks still build and run to their end: each once on a tiny input, under the sanitizers of the
# test build. Their figures mean nothing here (see the README for how to measure); only a bench that stops,
# crashes or leaves its scratch folder behind fails this suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_SANITIZE=ON -DLIRVEX_BENCH=ON >/dev/null
# Every bench is built; these three run. Left out: bench_embed needs the full-size generated model; the others
# take long at any size.
cmake --build "$build" -j 3 --target lirvex_desktop lirvex_benches bench_mcp_starter >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" LIRVEX_MODEL_HUB_URL="http://127.0.0.1:9"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
bench="$build/bench"
"$bench/bench_search" 3000 >"$work/search.txt"
grep -q "full load of the copy x" "$work/search.txt"
grep -q "first search after its start-up load x" "$work/search.txt"
"$bench/bench_index" 20 >"$work/index.txt"
grep -q "index 80 files x" "$work/index.txt"
grep -q "second start over 20 unchanged files x" "$work/index.txt"
"$bench/bench_mcp" --starts 2 --searches 20 --files 4 >"$work/mcp.txt"
grep -q "lirvex --mcp start x" "$work/mcp.txt"
# Every bench removed what it put into TMPDIR.
leftover="$(find "$work" -mindepth 1 -maxdepth 1 -not -name '*.txt')"
if [ -n "$leftover" ]; then
  echo "left behind in TMPDIR: $leftover"
  exit 1
fi
echo "bench smoke passed"
