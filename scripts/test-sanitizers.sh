#!/usr/bin/env bash
# Builds the library and the test programs with AddressSanitizer (with
# LeakSanitizer) and UndefinedBehaviorSanitizer in a second build folder and
# runs the tests with ctest. LibTorch itself is not instrumented.
#   scripts/test-sanitizers.sh
# The sanitizers look for faults of our own code, which show at any size, so
# this is a short run (KELM_TEST_SHORT=1, see kelm_test::short_run): the unit
# tests run as they are, the full-size tests take the same paths with less
# work (fewer codes, fewer load cycles). The end-to-end tests on the full-size
# demo model run when scripts/test.sh has made it. KELM_ASAN_BUILD_DIR changes
# the build folder (default build-asan), KELM_JOBS the number of parallel jobs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ASAN_BUILD="${KELM_ASAN_BUILD_DIR:-$ROOT/build-asan}"
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# -O1 and line tables only build in half the time of -O2 -g; the reports keep
# their file:line frames. GCC vectorises no loop it instruments at any level,
# so the float kernels check their ranges once and run their loops
# uninstrumented and optimised as in a release build (src/matrix/range_check.h).
OPTIMISE="-O1 -g1 -DNDEBUG"

cmake -S "$ROOT" -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_BENCH=OFF \
  "${CMAKE_SCRIPT_OPTIONS[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPTIMISE" \
  -DCMAKE_CXX_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
  -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" >/dev/null
run_stage "sanitizer build" cmake --build "$ASAN_BUILD" --target kelm_tests -j"$JOBS"

if [ -f "$DEMO_MODEL" ] && [ -f "$DEMO_VOCAB" ]; then
  export KELM_TEST_MODEL="$DEMO_MODEL" KELM_TEST_VOCAB="$DEMO_VOCAB"
fi
export KELM_TEST_SHORT=1
# Default (fast) unwinding keeps the run about twice as quick as whole stacks.
# The one suppression, LibTorch's leak on some rejected archives, would need
# whole stacks to match, but no test here rejects an archive that way.
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$ROOT/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_stage "sanitizer tests" ctest --test-dir "$ASAN_BUILD" --output-on-failure \
  -j"$(( JOBS > 4 ? 4 : JOBS ))"
