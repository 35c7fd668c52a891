#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in their own build folder, replays the kept regression inputs, then fuzzes all
# targets at once for SECONDS each, starting from the seed corpora.
#   scripts/fuzz.sh [SECONDS]     default 10 (a smoke run); scripts/fuzz.sh 300 is a long run
# New corpus entries and crash inputs go to the build folder (KELM_FUZZ_BUILD_DIR,
# default build-fuzz); a crash input found there belongs in fuzz/regressions/<target>/
# once its cause is fixed.
set -euo pipefail
source "$(dirname "$0")/common.sh"

FUZZ_SECONDS="${1:-10}"
JOBS="${KELM_JOBS:-$JOBS}"
FUZZ_BUILD="${KELM_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
TARGETS=(fuzz_wav_reader fuzz_manifest_scan fuzz_archive_reader fuzz_tokenizer_load
         fuzz_tokenizer_encode fuzz_voice_reader fuzz_speech_request fuzz_server_request
         fuzz_server_checks)

cmake -S "$ROOT" -B "$FUZZ_BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_FUZZ=ON -DKELM_BUILD_TESTS=OFF \
  -DKELM_BUILD_BENCH=OFF "${CMAKE_SCRIPT_OPTIONS[@]}" >/dev/null
cmake --build "$FUZZ_BUILD" --target kelm_fuzz_targets -j"$JOBS"

export LSAN_OPTIONS="suppressions=$ROOT/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target with the settings it needs. LibTorch is not instrumented and has
# no frame pointers, so the archive and voice readers (the targets that call into
# it) unwind slowly to give the leak suppressions whole stacks; and since LibTorch
# leaks on many rejected archives, their leaks are checked once at exit rather
# than after every input.
run_target() {
  local target="$1"
  shift
  if [ "$target" = fuzz_archive_reader ] || [ "$target" = fuzz_voice_reader ]; then
    ASAN_OPTIONS="fast_unwind_on_malloc=0" "$FUZZ_BUILD/fuzz/$target" -detect_leaks=0 "$@"
  else
    "$FUZZ_BUILD/fuzz/$target" "$@"
  fi
}

LOGS="$FUZZ_BUILD/logs"
mkdir -p "$LOGS"
failed=0

# Inputs that once crashed a target must now pass.
for target in "${TARGETS[@]}"; do
  cases=("$ROOT/fuzz/regressions/$target"/*)
  [ -e "${cases[0]}" ] || continue
  if ! run_target "$target" "${cases[@]}" >"$LOGS/$target.regressions.log" 2>&1; then
    echo "[fuzz] $target: a regression input fails again, see $LOGS/$target.regressions.log"
    failed=1
  fi
done

start=$(date +%s)
for target in "${TARGETS[@]}"; do
  mkdir -p "$FUZZ_BUILD/corpus/$target" "$FUZZ_BUILD/artifacts/$target"
  {
    status=0
    run_target "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD/artifacts/$target/" \
      "$FUZZ_BUILD/corpus/$target" "$ROOT/fuzz/corpus/$target" >"$LOGS/$target.log" 2>&1 || status=$?
    echo "$status" >"$LOGS/$target.status"
  } &
done
wait

for target in "${TARGETS[@]}"; do
  log="$LOGS/$target.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | head -1)"
  corpus="$(sed -n 's/^#[0-9]*[[:space:]]*DONE .* corp: \([0-9]*\/[^ ]*\) .*/\1/p' "$log")"
  coverage="$(sed -n 's/^#[0-9]*[[:space:]]*DONE .*cov: \([0-9]*\) ft: \([0-9]*\) .*/\1 edges, \2 features/p' "$log")"
  if [ "$(cat "$LOGS/$target.status")" = 0 ]; then
    echo "[fuzz] $target: ${runs} executions in ${FUZZ_SECONDS} s, coverage ${coverage}, corpus ${corpus}"
  else
    echo "[fuzz] $target FAILED (input kept in $FUZZ_BUILD/artifacts/$target/):"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 || true
    failed=1
  fi
done
echo "[fuzz] done in $(( $(date +%s) - start )) s of fuzzing"
exit "$failed"
