#!/usr/bin/env bash
# Installs what is needed, builds, makes the full-size demo model once, and
# runs every test: ctest, the Python tests, the tests again under the
# sanitizers (a short run, see scripts/test-sanitizers.sh) and a short fuzz
# run. The last line gives the time each stage took.
#
# Time budget: at most 45 minutes on a 2-core machine (CI allows 90). After
# adding tests or changing the build, check it on a fresh clone with the demo
# model already made (~/.cache/velunor-kelm), restricted to two cores:
#   git clone <repository> kelm-check && cd kelm-check && taskset -c 0,1 bash .ci/run
# and bring the stage times in the README up to date.
set -euo pipefail
source "$(dirname "$0")/common.sh"

KELM_STAGE_TIMES="$(mktemp)"
export KELM_STAGE_TIMES
report_stage_times() {
  local status="$1" stages
  stages="$(paste -sd, "$KELM_STAGE_TIMES" | sed 's/,/, /g')"
  rm -f "$KELM_STAGE_TIMES"
  echo "[test] ${stages:-no stage finished}; total ${SECONDS} s on $(nproc) cores$([ "$status" = 0 ] || echo ", FAILED")"
}
trap 'report_stage_times $?' EXIT

run_stage setup bash "$ROOT/scripts/install-deps.sh"
run_stage build build_project
run_stage "demo model" make_demo_model

export KELM_TEST_MODEL="$DEMO_MODEL" KELM_TEST_VOCAB="$DEMO_VOCAB"
run_stage ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(( JOBS > 4 ? 4 : JOBS ))"
run_stage python bash "$ROOT/scripts/test-python.sh" "$BUILD_DIR"
bash "$ROOT/scripts/test-sanitizers.sh"
run_stage fuzz bash "$ROOT/scripts/fuzz.sh" 10
