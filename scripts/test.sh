#!/usr/bin/env bash
# Installs what is needed, builds, makes the full-size demo model once, and
# runs every test.
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$ROOT/scripts/install-deps.sh"
build_project
make_demo_model

export KELM_TEST_MODEL="$DEMO_MODEL" KELM_TEST_VOCAB="$DEMO_VOCAB"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(( JOBS > 4 ? 4 : JOBS ))"
bash "$ROOT/scripts/test-python.sh" "$BUILD_DIR"
bash "$ROOT/scripts/test-sanitizers.sh"
bash "$ROOT/scripts/fuzz.sh" 10
