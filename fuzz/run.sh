#!/usr/bin/env bash
# Fuzzes the bitmap reader (or, with "serve" first, what serve parses from a request;
# with "onvif", ONVIF's SOAP reader) for the given number of seconds (default 600),
# starting from the seed corpus. New crash inputs land in fuzz/crashes/
# (fuzz/serve_crashes/, fuzz/onvif_crashes/); keep them there, as ./test.sh replays
# every one.
#   fuzz/run.sh [serve|onvif] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TARGET=bmp CORPUS=corpus CRASHES=crashes
if [ "${1:-}" = serve ]; then TARGET=serve CORPUS=serve_corpus CRASHES=serve_crashes; shift; fi
if [ "${1:-}" = onvif ]; then TARGET=onvif CORPUS=onvif_corpus CRASHES=onvif_crashes; shift; fi
SECONDS_TO_RUN="${1:-600}"
cmake -S "$ROOT/fuzz" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$ROOT/build-fuzz" >/dev/null
mkdir -p "$ROOT/build-fuzz/$CORPUS" "$ROOT/fuzz/$CRASHES"
exec "$ROOT/build-fuzz/${TARGET}_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$ROOT/fuzz/$CRASHES/" "$ROOT/build-fuzz/$CORPUS" "$ROOT/fuzz/$CORPUS"
