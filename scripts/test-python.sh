#!/usr/bin/env bash
# Runs the Python tests (package, checkpoint converter, installed package) against
# a finished build. KELM_TEST_MODEL / KELM_TEST_VOCAB name the demo model; tests
# that need it are skipped without.
#   scripts/test-python.sh [BUILD_DIR]
# Two test processes run side by side (pytest-xdist), each file whole in one of
# them, so that a file's servers and model are set up once: while one process
# waits on a server, a subprocess or a timeout, the other computes.
set -euo pipefail
source "$(dirname "$0")/common.sh"

export KELM_BUILD_DIR="$(cd "${1:-$BUILD_DIR}" && pwd)"
export PYTHONDONTWRITEBYTECODE=1
PROCESSES=$(( JOBS > 1 ? 2 : 0 ))  # 0: no worker processes, the tests run in this one
cd "$ROOT"
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$PROCESSES" --dist loadfile tests/python
