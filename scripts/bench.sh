#!/usr/bin/env bash
# Builds the benchmark, makes the full-size demo model once and runs:
#   1. the stage table at the default thread setting and at 1, 2 and all threads;
#   2. the same at default and 2 threads under each BLAS build, one run each,
#      and whole synthesis from the command line under each (medians of 3);
#   3. the same sentence's work in plain PyTorch, for comparison;
#   4. the engine: time to first audio of streamed requests, underruns, chunk
#      schedules, and whole synthesis with a loaded voice against kelm_tts;
#   5. the decoder's weights in float32, float16, q8 and q4: bytes and time per
#      step, synthesis, memory and accuracy against float32.
# Extra arguments go to the first run (e.g. --repeats 5). Tables go to standard
# output, the library's diagnostic lines to $BUILD_DIR/bench-stderr.log.
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$ROOT/scripts/install-deps.sh"
# The other BLAS builds, for the side-by-side runs below (installed once).
BLAS_PACKAGES=(libopenblas0-pthread libopenblas0-serial)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for package in "${BLAS_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package"
done
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${CMAKE_SCRIPT_OPTIONS[@]}" >/dev/null
cmake --build "$BUILD_DIR" --target kelm_bench_programs -j"$JOBS"
make_demo_weight_types

BENCH=("$BUILD_DIR/bench/kelm-bench" --model "$DEMO_MODEL" --vocab "$DEMO_VOCAB")
LOG="$BUILD_DIR/bench-stderr.log"
TABLE="$BUILD_DIR/bench-table.md"
BLAS_ROOT=/usr/lib/x86_64-linux-gnu

echo "# Stages at each thread setting"
"${BENCH[@]}" "$@" 2>"$LOG" | tee "$TABLE"

# Each BLAS build Debian has, picked per run without touching the system's
# alternatives; blas is the reference implementation (kelm_load warns about it).
for build in openblas-openmp openblas-pthread openblas-serial blas; do
  echo
  echo "# $build"
  LD_LIBRARY_PATH="$BLAS_ROOT/$build" "${BENCH[@]}" --threads default,2 --repeats 1 2>>"$LOG"
done

# The same from the command line, a 13 s reference and 200 codes, alternating
# the builds: at the default thread setting and at 2 threads.
for threads in "" 2; do
  echo
  bash "$ROOT/bench/cli_blas_builds.sh" "$BUILD_DIR/tools/kelm-tts" "$DEMO_MODEL" "$DEMO_VOCAB" \
    "$CACHE_DIR/reference.wav" 3 "$threads"
done

# The plain-PyTorch run makes as many codes as the first kelm_tts call did, after
# a prompt as long as the bench's: 32 conditioning rows, text start, the text
# tokens, text end and audio start.
PROMPT_POSITIONS_BESIDE_TEXT=35
codes="$(sed -n 's/.*Pass 1: \([0-9]*\) audio tokens.*/\1/p' "$LOG" | head -1)"
positions="$(sed -n 's/.*prompt pass, \([0-9]*\) positions.*/\1/p' "$TABLE" | head -1)"
echo
echo "# Plain PyTorch, same layers and archive, $codes codes"
/usr/bin/python3 "$ROOT/bench/pytorch_reference.py" "$DEMO_MODEL" --codes "$codes" \
  --text-tokens "$((positions - PROMPT_POSITIONS_BESIDE_TEXT))"

echo
"$BUILD_DIR/bench/kelm-engine-bench" --model "$DEMO_MODEL" --vocab "$DEMO_VOCAB" --threads default,2

echo
echo "# Decoder weight types"
"${BENCH[@]}" --codes 50 --weights-table \
  "$DEMO_MODEL,$CACHE_DIR/demo-model-f16.kelm,$CACHE_DIR/demo-model-q8.kelm,$CACHE_DIR/demo-model-q4.kelm" 2>>"$LOG"
