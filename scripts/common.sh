# Shared settings of the project scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KELM_BUILD_DIR:-$ROOT/build}"
CACHE_DIR="${KELM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velunor-kelm}"
DEMO_MODEL="$CACHE_DIR/demo-model.kelm"
DEMO_VOCAB="$CACHE_DIR/demo-vocab.json"
# Parallel jobs: one per core unless KELM_JOBS says otherwise.
JOBS="${KELM_JOBS:-$(nproc)}"
# Every build folder of the scripts compiles each target's sources in batches
# (CMake's unity build): every file pays LibTorch's template instantiations
# again, about 8 s of CPU even with the precompiled headers, so batches build
# in about 0.7 x the CPU time.
CMAKE_SCRIPT_OPTIONS=(-DCMAKE_UNITY_BUILD=ON)

# Runs a command as one named stage. With KELM_STAGE_TIMES naming a file
# (scripts/test.sh sets it), adds the stage's duration to it.
run_stage() {
  local name="$1" start="$SECONDS"
  shift
  "$@"
  if [ -n "${KELM_STAGE_TIMES:-}" ]; then
    echo "$name $(( SECONDS - start )) s" >>"$KELM_STAGE_TIMES"
  fi
}

build_project() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${CMAKE_SCRIPT_OPTIONS[@]}" >/dev/null
  cmake --build "$BUILD_DIR" -j"$JOBS"
}

# Makes the full-size random demo model and vocabulary once; remade when the
# programs that make them change.
make_demo_model() {
  mkdir -p "$CACHE_DIR"
  local stamp
  stamp="$(cat "$ROOT/tools/make_model.cpp" "$ROOT/tools/make_demo_vocab.py" | sha256sum | cut -c1-16)"
  if [ -f "$DEMO_MODEL" ] && [ -f "$DEMO_VOCAB" ] && [ "$(cat "$CACHE_DIR/stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  echo "[demo] making the full-size random demo model in $CACHE_DIR"
  /usr/bin/python3 "$ROOT/tools/make_demo_vocab.py" "$DEMO_VOCAB"
  "$BUILD_DIR/tools/kelm-make-model" "$DEMO_MODEL.tmp"
  mv "$DEMO_MODEL.tmp" "$DEMO_MODEL"
  echo "$stamp" > "$CACHE_DIR/stamp"
}

# The demo model with the decoder's weights in float16, q8 and q4, made from it
# by kelm-quantize beside it (demo-model-f16.kelm, demo-model-q8.kelm,
# demo-model-q4.kelm); remade
# when the demo model or the quantizer changes.
make_demo_weight_types() {
  make_demo_model
  local stamp type archive
  stamp="$(cat "$CACHE_DIR/stamp" "$ROOT/tools/quantize.cpp" "$ROOT/src/manifest_loader/weight_format.h" | sha256sum | cut -c1-16)"
  for type in f16 q8 q4; do
    archive="$CACHE_DIR/demo-model-$type.kelm"
    if [ -f "$archive" ] && [ "$(cat "$archive.stamp" 2>/dev/null)" = "$stamp" ]; then
      continue
    fi
    echo "[demo] making $archive"
    "$BUILD_DIR/tools/kelm-quantize" "$DEMO_MODEL" "$archive.tmp" --weights "$type" >/dev/null
    mv "$archive.tmp" "$archive"
    echo "$stamp" > "$archive.stamp"
  done
}
