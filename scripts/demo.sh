#!/usr/bin/env bash
# The main job: builds the library, makes the demo model once, and speaks a
# sample sentence in the voice of a reference recording.
#   scripts/demo.sh [REFERENCE.wav] [TEXT]
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$ROOT/scripts/install-deps.sh"
build_project
make_demo_model

REF="${1:-}"
if [ -z "$REF" ]; then
  REF="$CACHE_DIR/reference.wav"
  espeak-ng -v en -s 150 -w "$REF" \
    "This is a short recording of a voice. The library will speak in the voice it hears."
  echo "[demo] reference recording made with espeak-ng: $REF"
fi
TEXT="${2:-This sentence was spoken by the Velunor Kelm library.}"
OUT="$ROOT/demo-output.wav"

"$BUILD_DIR/tools/kelm-tts" -m "$DEMO_MODEL" --vocab "$DEMO_VOCAB" -r "$REF" -o "$OUT" --seed 1 "$TEXT"
echo "[demo] wrote $OUT (demo weights are random: expect noise, not words)"
