#!/usr/bin/env bash
# Runs the Python tests (package, checkpoint converter, installed package) against
# a finished build. KELM_TEST_MODEL / KELM_TEST_VOCAB name the demo model; tests
# that need it are skipped without.
#   scripts/test-python.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/common.sh"

export KELM_BUILD_DIR="$(cd "${1:-$BUILD_DIR}" && pwd)"
export PYTHONDONTWRITEBYTECODE=1
cd "$ROOT"
/usr/bin/python3 -m pytest -p no:cacheprovider -q tests/python
