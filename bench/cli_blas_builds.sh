#!/usr/bin/env bash
# Whole synthesis from the command line under each BLAS build Debian has, each
# picked per run through LD_LIBRARY_PATH (the system's alternatives stay as they
# are): a 13 s reference (the demo reference repeated), a text held to about 200
# codes, rounds that alternate the builds, the median wall time of each and its
# ratio to the OpenMP OpenBLAS build's.
#
# usage: bench/cli_blas_builds.sh KELM_TTS MODEL VOCAB REFERENCE_WAV [ROUNDS] [THREADS]
# THREADS is kelm-tts --threads (default: the library's own setting).
set -euo pipefail

TTS="$1" MODEL="$2" VOCAB="$3" SOURCE_REFERENCE="$4"
ROUNDS="${5:-3}"
THREADS="${6:-}"
BLAS_ROOT=/usr/lib/x86_64-linux-gnu
BUILDS=(openblas-openmp openblas-pthread openblas-serial blas)
REFERENCE_SECONDS=13
# At most 602 / 3 = 200 codes for the text, which the demo model speaks to its budget.
SPEED=3
TEXT="The quick brown fox jumps over the lazy dog while the evening sun sets slowly behind the distant hills."

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
REFERENCE="$WORK/reference.wav"
/usr/bin/python3 - "$SOURCE_REFERENCE" "$REFERENCE" "$REFERENCE_SECONDS" <<'PY'
import sys, wave
source, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
with wave.open(source) as w:
    params, frames = w.getparams(), w.readframes(w.getnframes())
wanted = int(seconds * params.framerate) * params.sampwidth * params.nchannels
with wave.open(target, "wb") as out:
    out.setparams(params)
    out.writeframes((frames * (wanted // len(frames) + 1))[:wanted])
PY

thread_option=()
if [ -n "$THREADS" ]; then thread_option=(--threads "$THREADS"); fi
declare -A times
for ((round = 1; round <= ROUNDS; round++)); do
  for build in "${BUILDS[@]}"; do
    [ -d "$BLAS_ROOT/$build" ] || continue
    start=$(date +%s.%N)
    LD_LIBRARY_PATH="$BLAS_ROOT/$build" "$TTS" -q -m "$MODEL" --vocab "$VOCAB" -r "$REFERENCE" \
      -o "$WORK/out.wav" --seed 1 --speed "$SPEED" "${thread_option[@]}" "$TEXT"
    times[$build]+="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}') "
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "| BLAS build (threads: ${THREADS:-default}) | whole synthesis, median of $ROUNDS (s) | ÷ openblas-openmp | every run (s) |"
echo "|---|---|---|---|"
base="$(echo "${times[openblas-openmp]}" | median)"
for build in "${BUILDS[@]}"; do
  [ -n "${times[$build]:-}" ] || continue
  m="$(echo "${times[$build]}" | median)"
  awk -v b="$build" -v m="$m" -v base="$base" -v runs="${times[$build]}" \
    'BEGIN {printf "| %s | %.2f | %.2f | %s|\n", b, m, m / base, runs}'
done
