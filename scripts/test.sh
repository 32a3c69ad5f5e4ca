#!/usr/bin/env bash
# Sets up a machine and runs every test: installs the dependencies, builds
# under AddressSanitizer + UndefinedBehaviorSanitizer (unity build) and runs
# every CTest test; builds the concurrency suites under ThreadSanitizer and
# runs them; builds each fuzz target with clang and runs it briefly on its
# corpus. Exits non-zero on any failure; ends with the wall time of each
# stage and a closing "N passed, N failed" line over both CTest runs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Test suites run under ThreadSanitizer as well, as CTest name prefixes:
# "component" (every suite of <component>_tests) or "component.Suite".
TSAN_SUITES=(kzplat media_engine service compat winnmedia.DispatcherTest winnmedia.GatewayAudioTest
  gandar.RetransmitTest gandar.GanControllerCallIndex gandar.CallManagerTest gandar.CallBackImpTest
  gandar.ConferenceCallTest gandar.InCallTest gandar.FeatureMachinesTest gandar.SurveillanceCallTest
  h264enc.RivuThreadEvents h264enc.RivuThreadPool h264enc.SliceThreadTasks h264enc.Entropy/SliceThreadStreams
  h264enc.SliceThreadBalancing h264enc.Threads/SliceThreadSizeLimited h264enc.ThreadsEntropy/SliceThreadBigMacroblock
  h264enc.Streams/SimdStreamIdentity
  vesksdk.SdkChannelRace vesksdk.RestServer vesksdk.WebsocketManagerTest vesksdk.WebsocketTestbed vesksdk.WebsocketRawPeer
  vesksdk.SdkFactory vesksdk.SdkObjectTest vesksdk.SdkEventsTest vesksdk.MediaDeviceManagerTest
  audio_enhancement.AELogRouteConcurrency audio_enhancement.RealFftConcurrency
  audio_enhancement.ResamplerConcurrency audio_enhancement.ComfortNoiseConcurrency
  audio_enhancement.AeConcurrency)

# --- stage clock: each stage's wall time, printed as a table at the end
# (also when a stage fails, so a slow or broken run shows where it stood).
STAGE_NAMES=()
STAGE_SECS=()
stage_name=""
stage_t0=0
now_us() { echo "${EPOCHREALTIME/./}"; }
stage() {
  stage_done
  stage_name="$1"
  stage_t0="$(now_us)"
  echo "== $1"
}
stage_done() {
  [ -n "$stage_name" ] || return 0
  local us=$(( $(now_us) - stage_t0 ))
  STAGE_NAMES+=("$stage_name")
  STAGE_SECS+=("$(printf '%d.%d' $((us / 1000000)) $(((us / 100000) % 10)))")
  stage_name=""
}
RUN_T0="$(now_us)"
print_stages() {
  local rc=$?
  local failed="$stage_name"
  stage_done
  local i w=5
  for i in "${!STAGE_NAMES[@]}"; do
    (( ${#STAGE_NAMES[$i]} > w )) && w=${#STAGE_NAMES[$i]}
  done
  echo
  printf '%-*s %8s\n' "$w" "stage" "seconds"
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%-*s %8s\n' "$w" "${STAGE_NAMES[$i]}" "${STAGE_SECS[$i]}"
  done
  local us=$(( $(now_us) - RUN_T0 ))
  printf '%-*s %8s\n' "$w" "total" "$((us / 1000000)).$(((us / 100000) % 10))"
  if [ "$rc" -ne 0 ]; then
    echo "failed in stage: ${failed:-setup} (exit $rc)"
  elif [ -n "${CTEST_PASSED:-}" ]; then
    echo "ctest: ${CTEST_PASSED} passed, ${CTEST_FAILED} failed"
  fi
}
trap print_stages EXIT

stage "install dependencies"
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
JOBS="$(nproc)"
BUILD="${VESK_BUILD_ROOT:-$ROOT/build}"
FUZZ_SECONDS="${VESK_FUZZ_SECONDS:-5}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# -g1 keeps function names, lines and inlined frames in sanitizer reports at
# a fraction of full debug information's cost. The test and benchmark
# programs' own sources build at -O0 (see VESK_TEST_COMPILE_OPTIONS).
SAN_FLAGS="-O1 -g1 -fno-omit-frame-pointer -DNDEBUG"
SAN_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=None
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS"
  -DVESK_UNITY_BUILD=ON -DVESK_TEST_COMPILE_OPTIONS=-O0)

# The ThreadSanitizer prefixes: each names the test program of its component
# (the text before the first dot) and, with a dot, a suite of it.
tsan_targets=()
tsan_regex_parts=()
for p in "${TSAN_SUITES[@]}"; do
  target="${p%%.*}_tests"
  if [[ " ${tsan_targets[*]} " != *" $target "* ]]; then tsan_targets+=("$target"); fi
  # Escape regex characters; the dot that follows the prefix keeps
  # "kzplat.LogServerTest" from also matching "kzplat.LogServerTestFoo".
  tsan_regex_parts+=("$(printf '%s' "$p" | sed 's/[][\.^$*+?(){}|]/\\&/g')")
done
tsan_regex="^($(IFS='|'; echo "${tsan_regex_parts[*]}"))\\."

# Runs CTest, keeps its output, and adds its counts to the closing line.
CTEST_PASSED=""
CTEST_FAILED=""
run_ctest() {
  local log="$1"; shift
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  local summary total failed
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)"
  if [ -n "$summary" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")"
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")"
    CTEST_PASSED=$(( ${CTEST_PASSED:-0} + total - failed ))
    CTEST_FAILED=$(( ${CTEST_FAILED:-0} + failed ))
  fi
  return "$rc"
}

stage "build ASan + UBSan"
cmake -S . -B "$BUILD/asan" "${SAN_CONFIG[@]}" -DVESK_SANITIZE=address,undefined >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"

stage "build TSan"
echo "TSan suites: ${TSAN_SUITES[*]}"
cmake -S . -B "$BUILD/tsan" "${SAN_CONFIG[@]}" -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD/tsan" -j "$JOBS" --target "${tsan_targets[@]}"
# A prefix that names no test is a typing error, not a passing suite.
for i in "${!TSAN_SUITES[@]}"; do
  n="$(ctest --test-dir "$BUILD/tsan" -N -R "^${tsan_regex_parts[$i]}\\." | sed -n 's/^Total Tests: //p')"
  if [ "${n:-0}" -eq 0 ]; then
    echo "TSAN_SUITES entry ${TSAN_SUITES[$i]} names no test" >&2
    exit 1
  fi
done

stage "build fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B "$BUILD/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -DNDEBUG" \
  -DVESK_UNITY_BUILD=ON -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD/fuzz" -j "$JOBS"

stage "run fuzz targets (${FUZZ_SECONDS}s each)"
# One target per core at a time: each fuzzer is a single busy thread.
fuzz_one() {
  local exe="$1" name corpus work
  name="$(basename "$exe")"
  name="${name#fuzz_}"
  corpus="$ROOT/fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then
    echo "fuzz target $name has no corpus at fuzz/corpus/$name" >&2
    return 1
  fi
  work="$BUILD/fuzz/work/$name"
  rm -rf "$work" && mkdir -p "$work"
  if ! "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
       "$work" "$corpus" >"$BUILD/fuzz/$name.log" 2>&1; then
    tail -50 "$BUILD/fuzz/$name.log" >&2
    echo "fuzz target $name failed" >&2
    return 1
  fi
  echo "fuzz $name: $(find "$work" -maxdepth 1 -type f | wc -l) new inputs, ok"
}
export -f fuzz_one
export ROOT BUILD FUZZ_SECONDS
fuzz_exes=()
for exe in "$BUILD"/fuzz/fuzz-bin/fuzz_*; do
  [ -x "$exe" ] && fuzz_exes+=("$exe")
done
if [ ${#fuzz_exes[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
echo "${#fuzz_exes[@]} fuzz targets"
printf '%s\0' "${fuzz_exes[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c 'fuzz_one "$1"' _

stage "run tests (TSan)"
run_ctest "$BUILD/tsan/ctest.log" --test-dir "$BUILD/tsan" -j "$JOBS" --output-on-failure -R "$tsan_regex"

stage "run tests (ASan + UBSan)"
run_ctest "$BUILD/asan/ctest.log" --test-dir "$BUILD/asan" -j "$JOBS" --output-on-failure
