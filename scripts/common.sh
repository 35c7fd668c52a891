# Shared settings of the project scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KELM_BUILD_DIR:-$ROOT/build}"
CACHE_DIR="${KELM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velunor-kelm}"
DEMO_MODEL="$CACHE_DIR/demo-model.kelm"
DEMO_VOCAB="$CACHE_DIR/demo-vocab.json"
JOBS="$(nproc)"

build_project() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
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
