#!/usr/bin/env bash
# Fuzzes the bitmap reader for the given number of seconds (default 600), starting
# from the seed corpus. New crash inputs land in fuzz/crashes/; keep them there, as
# ./test.sh replays every one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-600}"
cmake -S "$ROOT/fuzz" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$ROOT/build-fuzz" >/dev/null
mkdir -p "$ROOT/build-fuzz/corpus" "$ROOT/fuzz/crashes"
exec "$ROOT/build-fuzz/bmp_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$ROOT/fuzz/crashes/" "$ROOT/build-fuzz/corpus" "$ROOT/fuzz/corpus"
