#!/usr/bin/env bash
# Sets up a machine and runs every test: installs the dependencies; builds
# once with clang under AddressSanitizer + UndefinedBehaviorSanitizer (unity
# build) the tests, the benchmarks (built, not run)
# and the fuzz targets, whose libraries carry libFuzzer's coverage
# instrumentation; builds with g++ under ThreadSanitizer, file by file and
# with warnings as errors, only the libraries and test sources of the
# TSAN_SUITES, and checks that every other test and benchmark source
# compiles on its own, without a warning (g++ syntax check, no objects);
# runs each fuzz target briefly on its
# corpus, the TSan suites, and under ASan + UBSan every test program and the
# test scripts CTest knows (the loopback service's). Each test program runs
# in shuffled order (fixed seed, printed), so that state leaking from one
# test into another shows; a large one in shards of about 250 tests, run
# side by side. Exits non-zero
# on any failure; ends with the wall time of each stage and a closing
# "N passed, N failed" line.
#
#   scripts/test.sh                   everything, as CI runs it
#   scripts/test.sh --stages          lists the stages
#   scripts/test.sh --stage tsan ...  runs only the named stages (and the
#                                     builds they need, incremental)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Test suites run under ThreadSanitizer as well, as CTest name prefixes:
# "component" (every suite of <component>_tests) or "component.Suite".
TSAN_SUITES=(kzplat media_engine service compat winnmedia.DispatcherTest winnmedia.GatewayAudioTest
  winnmedia.CaptureCardTest winnmedia.MFVidCaptureTest winnmedia.CameraEnumTest winnmedia.PsVideoProcessorLogTest
  winnmedia.WasapiCaptureTest winnmedia.WasapiRendererTest winnmedia.DShowGraphTest winnmedia.AudioStreamsTest winnmedia.ScreenCaptureTest winnmedia.D3D9RendererTest winnmedia.AudioManagerTest winnmedia.CameraRunnerTest winnmedia.WasapiWavFileTest
  winnmedia.VADevTest winnmedia.VADevCopyTest winnmedia.DeviceEventsTest winnmedia.CaptureFrameTest winnmedia.VideoManagerTest
  gandar.RetransmitTest gandar.GanControllerCallIndex gandar.CallManagerTest gandar.CallBackImpTest
  gandar.ConferenceCallTest gandar.InCallTest gandar.FeatureMachinesTest gandar.SurveillanceCallTest
  h264enc.RivuThreadEvents h264enc.RivuThreadPool h264enc.SliceThreadTasks h264enc.Entropy/SliceThreadStreams h264enc.Content/KeyFrameBudget
  h264enc.SliceThreadBalancing h264enc.Threads/SliceThreadSizeLimited h264enc.ThreadsEntropy/SliceThreadBigMacroblock
  h264enc.Streams/SimdStreamIdentity
  vesksdk.SdkChannelRace vesksdk.RestServer vesksdk.WebsocketManagerTest vesksdk.WebsocketTestbed vesksdk.WebsocketRawPeer
  vesksdk.SdkFactory vesksdk.SdkObjectTest vesksdk.SdkEventsTest vesksdk.MediaDeviceManagerTest vesksdk.MediaDeviceManagerLayerTest vesksdk.MediaDeviceManagerVideoLayerTest
  vesksdk.SdkGettersTest vesksdk.SdkBulkRosterTest vesksdk.SdkServiceIntegrationTest vesksdk.SdkDeviceCycleTest
  kzudp.FlowControlSenderTest kzudp.KZUDPSendSocketPacing kzudp.KZUDPLinkTest kzudp.KZUDPTransport
  media_engine.H224ProcChainRaceTest media_engine.KZNetworkThreadsTest media_engine.PrivateRecvProcessorTest
  media_engine.UdpMessageManagerFloodTest
  media_engine.PrivateVideoSessionTest media_engine.DTMFGeneratorTest media_engine.AudioDecisionProcessorTest
  media_engine.AudioEncodeProcessorTest media_engine.KZPrivateEndToEndTest
  media_engine.VideoJitterProcTest media_engine.VideoJitterProcThreadsTest media_engine.VideoRecvChainTest
  media_engine.VideoRecvChainStreamTest media_engine.VideoRecvSubPiplelineTest media_engine.VideoRecvSubPiplelineThreadTest
  media_engine.AudioSendChainThreadsTest media_engine.FaceServerTest media_engine.RelayVideoHostTest
  media_engine.RelayAudioHostTest media_engine.RelayHostThreadsTest media_engine.RelayPreviewThreadsTest
  media_engine.AsyncEncoderProcessorTest media_engine.CloudEncoderProcessorTest media_engine.VideoSendChainThreadsTest
  media_engine.MotionProcessorTest media_engine.SilenceSignServerTest media_engine.AIFaceProcessorTest
  media_engine.AIFaceProcessorServerTest media_engine.AIFaceTrackProcessorTest media_engine.AIFaceProcessorThreadsTest
  kzwm.AsyncWatermarkTest kzwm.AsyncWatermarkProcessorTest service.ExstreamSessionThreadTest
  media_engine.AIChainsTest media_engine.AIChainsThreadsTest service.ExstreamManagerThreadsTest
  media_engine.AIChainsEndToEndTest service.AIModuleEngineChainsTest compat.DeviceFileTest
  audio_enhancement.AELogRouteConcurrency audio_enhancement.RealFftConcurrency
  audio_enhancement.ResamplerConcurrency audio_enhancement.ComfortNoiseConcurrency
  audio_enhancement.AeConcurrency)
# Suites of those components kept out of the TSan run: tests whose threads
# synchronise inside libraries built without TSan (GStreamer's GLib, the TBB
# workers OpenCV runs its transforms on), where every report is about the
# library's own locking, not ours.
# The video loop is kept out too: it measures a real-time share of frames
# drawn, which the instrumented encoders cannot hold; the send and receive
# chains' threads have suites of their own here.
TSAN_EXCLUDED_SUITES=(media_engine.PrivateGstPeer media_engine.KcfTrackerTest media_engine.VideoRecvChainGstPeerTest
  media_engine.Codecs/VideoLoopTest)

# The stages, in the order a full run takes them: "key|title".
ALL_STAGES=(
  "deps|install dependencies"
  "build|build ASan + UBSan, benchmarks, fuzz targets (clang)"
  "build-tsan|build TSan suites (g++, file by file, warnings as errors), check the other test sources"
  "fuzz|run fuzz targets"
  "tsan|run tests (TSan)"
  "asan|run each test program shuffled, and the test scripts (ASan + UBSan)"
  "build-release|build the tests in the release configuration (g++ -O3, no sanitizer)"
  "release|run each test program shuffled (release configuration)"
)
# Stages a plain run leaves out: only named with --stage. The release
# configuration is how the library ships (the demo's build), so run it before
# each submission: optimised code shows faults (undefined behaviour the
# optimiser exploits, timing) that the sanitized -O0 tests do not.
OPT_IN_STAGES=" build-release release "
# The build each run stage needs; it is incremental, so quick when done.
declare -A NEEDS=([fuzz]=build [asan]=build [tsan]=build-tsan [release]=build-release)

list_stages() {
  local entry
  echo "Stages of scripts/test.sh, in order (key: what it does):"
  for entry in "${ALL_STAGES[@]}"; do
    printf '  %-11s %s\n' "${entry%%|*}" "${entry#*|}"
  done
  cat <<'TEXT'
Rerun one or more with  scripts/test.sh --stage KEY [--stage KEY ...]
(a run stage builds what it needs first). Narrow the test programs with
VESK_TEST_PROGRAMS (a regular expression of program names) and
VESK_GTEST_FILTER, e.g. VESK_TEST_PROGRAMS=dba_tests
VESK_GTEST_FILTER='DbaProbe.*' scripts/test.sh --stage asan, and the test
scripts' CTest run with VESK_CTEST_ARGS;
VESK_SHUFFLE_SEED sets the shuffled runs' seed, VESK_FUZZ_BUDGET the fuzz
stage's seconds of fuzzing per core, shared by every target (default 45),
VESK_FUZZ_SECONDS a fixed time per target instead, VESK_BUILD_ROOT the
build folder (default build/).
TEXT
}

declare -A WANTED=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stages) list_stages; exit 0 ;;
    --stage)
      [ $# -ge 2 ] || { echo "--stage needs a key (see --stages)" >&2; exit 2; }
      known=0
      for entry in "${ALL_STAGES[@]}"; do [ "${entry%%|*}" = "$2" ] && known=1; done
      [ "$known" -eq 1 ] || { echo "unknown stage '$2' (see --stages)" >&2; exit 2; }
      WANTED[$2]=1
      [ -n "${NEEDS[$2]:-}" ] && WANTED[${NEEDS[$2]}]=1
      shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [ ${#WANTED[@]} -eq 0 ]; then
  for entry in "${ALL_STAGES[@]}"; do
    [[ "$OPT_IN_STAGES" == *" ${entry%%|*} "* ]] || WANTED[${entry%%|*}]=1
  done
fi
wanted() { [ -n "${WANTED[$1]:-}" ]; }
title() {
  local entry
  for entry in "${ALL_STAGES[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "${entry#*|}"; return; }
  done
}

# --- stage clock: each stage's wall time, printed as a table at the end
# (also when a stage fails, so a slow or broken run shows where it stood).
STAGE_NAMES=()
STAGE_SECS=()
stage_name=""
stage_t0=0
now_us() { echo "${EPOCHREALTIME/./}"; }
stage() {
  stage_done
  stage_name="$(title "$1")"
  stage_t0="$(now_us)"
  echo "== $stage_name"
}
stage_done() {
  [ -n "$stage_name" ] || return 0
  local us=$(( $(now_us) - stage_t0 ))
  STAGE_NAMES+=("$stage_name")
  STAGE_SECS+=("$(printf '%d.%d' $((us / 1000000)) $(((us / 100000) % 10)))")
  stage_name=""
}
RUN_T0="$(now_us)"
# The closing count: every test of the TSan run, of the test programs' whole
# runs and of the test scripts.
TESTS_PASSED=""
TESTS_FAILED=""
COUNT_NOTES=()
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
  for i in "${COUNT_NOTES[@]}"; do echo "$i"; done
  if [ "$rc" -ne 0 ]; then
    echo "failed in stage: ${failed:-setup} (exit $rc)"
  fi
  if [ -n "$TESTS_PASSED" ]; then
    echo "tests: ${TESTS_PASSED} passed, ${TESTS_FAILED} failed"
  fi
}
trap print_stages EXIT
count() {  # count PASSED FAILED NOTE
  TESTS_PASSED=$(( ${TESTS_PASSED:-0} + $1 ))
  TESTS_FAILED=$(( ${TESTS_FAILED:-0} + $2 ))
  COUNT_NOTES+=("$3: $1 passed, $2 failed")
}

if wanted deps; then
  stage deps
  bash scripts/install-deps.sh
fi

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
# Precompiled headers are cached only when ccache may ignore their time
# stamps and the macros defined at their creation.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
JOBS="$(nproc)"
BUILD="${VESK_BUILD_ROOT:-$ROOT/build}"
# The fuzz stage's fuzzing time is a budget per core shared by every target,
# so that the stage does not grow with the number of targets: each runs its
# whole corpus, then fuzzes for its share (1 to 5 s). libFuzzer stops only
# once a whole second past its limit, so a target given N seconds takes
# about N + 1: where the budget cannot give every target 1 + 1, a window of
# the targets that it can, moved along by the commit, fuzzes, and the others
# run their corpus only. VESK_FUZZ_SECONDS sets a fixed time for every
# target instead.
FUZZ_BUDGET="${VESK_FUZZ_BUDGET:-45}"
FUZZ_SECONDS="${VESK_FUZZ_SECONDS:-}"
SHUFFLE_SEED="${VESK_SHUFFLE_SEED:-1213}"
TEST_PROGRAMS="${VESK_TEST_PROGRAMS:-}"
GTEST_FILTER_ARG="${VESK_GTEST_FILTER:-*}"
read -r -a CTEST_EXTRA <<<"${VESK_CTEST_ARGS:-}"
# The clang build serves the tests, the benchmarks and the fuzz targets.
ASAN="$BUILD/asan-clang"
TSAN="$BUILD/tsan"
RELEASE="$BUILD/release"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# -g1 keeps function names, lines and inlined frames in sanitizer reports at
# a fraction of full debug information's cost. The test and benchmark
# programs' own sources build at -O0 (see VESK_TEST_COMPILE_OPTIONS), the
# test programs in unity batches of eight.
SAN_FLAGS="-O1 -g1 -fno-omit-frame-pointer -DNDEBUG"
SAN_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=None
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS"
  -DVESK_UNITY_BUILD=ON -DVESK_TEST_COMPILE_OPTIONS=-O0 -DVESK_TEST_BATCH_SIZE=8)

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
# Each TSan program's GoogleTest filter: every suite of a whole-component
# entry, else the suites named; then the excluded suites.
declare -A tsan_filters=()
declare -A tsan_excluded=()
for p in "${TSAN_EXCLUDED_SUITES[@]}"; do
  target="${p%%.*}_tests"
  tsan_excluded[$target]="${tsan_excluded[$target]:+${tsan_excluded[$target]}:}${p#*.}.*"
done
for p in "${TSAN_SUITES[@]}"; do
  target="${p%%.*}_tests"
  if [[ "$p" == *.* ]]; then suite_filter="${p#*.}.*"; else suite_filter="*"; fi
  if [ "${tsan_filters[$target]:-}" = "*" ] || [ "$suite_filter" = "*" ]; then
    tsan_filters[$target]="*"
  else
    tsan_filters[$target]="${tsan_filters[$target]:+${tsan_filters[$target]}:}$suite_filter"
  fi
done

# Runs CTest, keeps its output, and adds its counts to the closing line.
run_ctest() {
  local log="$1" what="$2"; shift 2
  local rc=0
  ctest "$@" "${CTEST_EXTRA[@]}" 2>&1 | tee "$log" || rc=$?
  local summary total failed
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)"
  if [ -n "$summary" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")"
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")"
    count $(( total - failed )) "$failed" "$what"
  fi
  return "$rc"
}

# Runs one test program, or one shard of it, in one process, its tests in an
# order drawn from a fixed seed, and prints "counted NAME PASSED FAILED
# SKIPPED" for the closing count. A test that passes alone but fails here
# depends on what an earlier test left behind; one process per shard also
# spares the large programs a start-up per test. Rerun one with the line
# printed for it.
run_program() {
  local exe="$1" filter="$2" logdir="$3" shard="$4" shards="$5" name log t0 rc=0 passed failed skipped env=""
  name="$(basename "$exe")"
  if [ "$shards" -gt 1 ]; then
    name="$name.shard$shard"
    env="GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard "
  fi
  log="$logdir/$name.log"
  t0=$SECONDS
  ( cd "$(dirname "$exe")" &&
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$shard" \
    timeout 1800 "$exe" --gtest_shuffle --gtest_random_seed="$SHUFFLE_SEED" --gtest_brief=1 \
      --gtest_filter="$filter" ) >"$log" 2>&1 || rc=$?
  # The brief output names each failed test once, "[  FAILED  ] Suite.Test
  # (N ms)" (a parameterised one with ", where GetParam() = ..." before the
  # time); the closing lines give the passed and skipped numbers. A test's
  # own output may leave a line open, so the marks are looked for anywhere
  # in a line.
  passed="$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)"
  skipped="$(sed -n 's/.*\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$log" | tail -1)"
  failed="$(grep -cE '\[  FAILED  \] [^ ]+(, where .*)? \([0-9]+ ms\)' "$log" || true)"
  # A program that ended without its closing lines (a sanitizer report, a
  # crash, the time limit) counts as one failure beyond what it reported.
  if ! grep -qE '\[==========\] [0-9]+ tests? from .* ran\.' "$log"; then failed=$(( ${failed:-0} + 1 )); fi
  echo "counted $name ${passed:-0} ${failed:-0} ${skipped:-0}"
  if [ "$rc" -ne 0 ]; then
    grep -E '^\[  FAILED  \]' "$log" | sort -u >&2 || true
    tail -40 "$log" >&2
    echo "shuffled $name failed (exit $rc, $((SECONDS - t0))s): (cd $(dirname "$exe") && $env$exe --gtest_shuffle --gtest_random_seed=$SHUFFLE_SEED --gtest_filter='$filter')" >&2
    return 1
  fi
  echo "shuffled $name: ok, ${passed:-0} tests ($((SECONDS - t0))s)"
}
export -f run_program
export SHUFFLE_SEED

# Tests per shard: a program with more runs in several processes at once
# (at most one per core), so that the largest program does not hold up the
# end of its stage while the other cores idle.
SHARD_TESTS=250

# Runs programs ("exe|filter" lines on stdin) JOBS processes at a time,
# largest first as given, with logs in LOGDIR; adds the counts to the
# closing line.
run_programs() {
  local logdir="$1" what="$2" rc=0 ok passed failed skipped n line exe filter tests shards i programs=0
  rm -rf "$logdir" && mkdir -p "$logdir"
  local jobs=()
  while IFS= read -r line; do
    exe="${line%%|*}"
    filter="${line#*|}"
    programs=$((programs + 1))
    tests="$(cd "$(dirname "$exe")" && "$exe" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null |
             grep -c '^  ' || true)"
    shards=$(( (${tests:-0} + SHARD_TESTS - 1) / SHARD_TESTS ))
    (( shards > JOBS )) && shards=$JOBS
    (( shards < 1 )) && shards=1
    for ((i = 0; i < shards; i++)); do jobs+=("$exe|$filter|$i|$shards"); done
  done
  n=${#jobs[@]}
  if [ "$n" -eq 0 ]; then
    echo "no test programs were built" >&2
    return 1
  fi
  printf '%s\0' "${jobs[@]}" |
    xargs -0 -n 1 -P "$JOBS" bash -c 'IFS="|" read -r exe filter shard shards <<<"$1";
      run_program "$exe" "$filter" "$0" "$shard" "$shards"' "$logdir" 2>&1 |
    tee "$logdir/summary.log" | grep -v '^counted ' || rc=$?
  ok="$(grep -c '^shuffled .*: ok' "$logdir/summary.log" || true)"
  read -r passed failed skipped < <(awk '/^counted /{p+=$3; f+=$4; s+=$5} END{print p+0, f+0, s+0}' \
                                    "$logdir/summary.log")
  count "$passed" "$failed" "$what: $programs programs run shuffled in $n processes, $ok ok; $skipped tests skipped"
  [ "$rc" -eq 0 ] && [ "$ok" -eq "$n" ]
}

if wanted build; then
  stage build
  # Warnings are errors here too: clang warns of things g++ lets by.
  cmake -S . -B "$ASAN" "${SAN_CONFIG[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVESK_SANITIZE=address,undefined -DVESK_BUILD_FUZZ=ON -DVESK_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$ASAN" -j "$JOBS"
fi

if wanted build-tsan; then
  stage build-tsan
  echo "TSan suites: ${TSAN_SUITES[*]}"
  # g++ here keeps the whole product library (every test program links it)
  # compiled by the other compiler too. Its precompiled headers are reused by
  # ccache from another checkout folder; clang's carry the folder's path, so
  # the clang build goes without them.
  # File by file, not in unity batches: every source must compile on its
  # own (include what it uses), which batches hide when an earlier source of
  # the batch included what a later one forgot. This is the build that shows
  # it: it compiles every library and the test sources of the TSan suites;
  # the other test and benchmark sources it only checks, each on its own
  # (vesk_source_check: a g++ syntax check, no code generated). Warnings are
  # errors here (g++ -Wall -Wextra), so the build stays free of them.
  cmake -S . -B "$TSAN" "${SAN_CONFIG[@]}" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DVESK_UNITY_BUILD=OFF -DVESK_WARNINGS_AS_ERRORS=ON \
    -DVESK_SANITIZE=thread -DVESK_BUILD_BENCH=OFF -DVESK_TEST_PCH=ON -DVESK_CHECK_LEFT_OUT_SOURCES=ON \
    -DVESK_TEST_SUITES="$(IFS=';'; echo "${TSAN_SUITES[*]}")" >/dev/null
  cmake --build "$TSAN" -j "$JOBS" --target "${tsan_targets[@]}" vesk_source_check
  # A prefix that names no test is a typing error, not a passing suite.
  for i in "${!TSAN_SUITES[@]}"; do
    n="$(ctest --test-dir "$TSAN" -N -R "^${tsan_regex_parts[$i]}\\." | sed -n 's/^Total Tests: //p')"
    if [ "${n:-0}" -eq 0 ]; then
      echo "TSAN_SUITES entry ${TSAN_SUITES[$i]} names no test" >&2
      exit 1
    fi
  done
fi

if wanted fuzz; then
  stage fuzz
  # One target per core at a time: each fuzzer is a single busy thread.
  fuzz_one() {
    local exe="$1" seconds="$2" name corpus work limit
    name="$(basename "$exe")"
    name="${name#fuzz_}"
    corpus="$ROOT/fuzz/corpus/$name"
    if [ ! -d "$corpus" ]; then
      echo "fuzz target $name has no corpus at fuzz/corpus/$name" >&2
      return 1
    fi
    work="$ASAN/fuzz-work/$name"
    rm -rf "$work" && mkdir -p "$work"
    # -runs=0: the corpus and nothing more.
    if [ "$seconds" -gt 0 ]; then limit="-max_total_time=$seconds"; else limit="-runs=0"; fi
    if ! "$exe" "$limit" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
         "$work" "$corpus" >"$ASAN/fuzz-work/$name.log" 2>&1; then
      tail -50 "$ASAN/fuzz-work/$name.log" >&2
      echo "fuzz target $name failed" >&2
      return 1
    fi
    if [ "$seconds" -gt 0 ]; then
      echo "fuzz $name: ${seconds}s, $(find "$work" -maxdepth 1 -type f | wc -l) new inputs, ok"
    else
      echo "fuzz $name: corpus only, ok"
    fi
  }
  export -f fuzz_one
  export ROOT ASAN
  fuzz_exes=()
  for exe in "$ASAN"/fuzz-bin/fuzz_*; do
    [ -x "$exe" ] && fuzz_exes+=("$exe")
  done
  if [ ${#fuzz_exes[@]} -eq 0 ]; then
    echo "no fuzz targets were built" >&2
    exit 1
  fi
  targets=${#fuzz_exes[@]}
  fuzzed=$targets
  if [ -z "$FUZZ_SECONDS" ]; then
    share=$(( FUZZ_BUDGET * JOBS / targets ))
    FUZZ_SECONDS=$(( share - 1 ))
    (( FUZZ_SECONDS > 5 )) && FUZZ_SECONDS=5
    if (( FUZZ_SECONDS < 1 )); then
      FUZZ_SECONDS=1
      fuzzed=$(( FUZZ_BUDGET * JOBS / 2 ))
      (( fuzzed > targets )) && fuzzed=$targets
    fi
  fi
  # The window starts where the commit's hash says: over commits every
  # target gets its turn, and a rerun of one commit fuzzes the same ones.
  first=$(( 16#$(git -C "$ROOT" rev-parse --short=6 HEAD 2>/dev/null || echo 0) % targets ))
  fuzz_args=()
  for i in "${!fuzz_exes[@]}"; do
    seconds=0
    (( (i - first + targets) % targets < fuzzed )) && seconds=$FUZZ_SECONDS
    fuzz_args+=("${fuzz_exes[$i]}" "$seconds")
  done
  echo "$targets fuzz targets, each on its corpus; $fuzzed of them then fuzzed for ${FUZZ_SECONDS}s"
  printf '%s\0' "${fuzz_args[@]}" | xargs -0 -n 2 -P "$JOBS" bash -c 'fuzz_one "$1" "$2"' _
fi

if wanted tsan; then
  stage tsan
  echo "shuffle seed: $SHUFFLE_SEED (VESK_SHUFFLE_SEED)"
  tsan_jobs=()
  for target in "${tsan_targets[@]}"; do
    exe="$(find "$TSAN" -name "$target" -type f -perm -u+x | head -1)"
    [ -n "$exe" ] || { echo "TSan program $target was not built" >&2; exit 1; }
    [[ "$target" =~ ${TEST_PROGRAMS:-.} ]] || continue
    filter="${tsan_filters[$target]}${tsan_excluded[$target]:+-${tsan_excluded[$target]}}"
    [ "$GTEST_FILTER_ARG" = "*" ] || filter="$GTEST_FILTER_ARG"
    tsan_jobs+=("$(stat -c %s "$exe")"$'\t'"$exe|$filter")
  done
  # In this shell, not a pipeline's, so that the counts reach the closing line.
  run_programs "$TSAN/runs" "TSan" < <(printf '%s\n' "${tsan_jobs[@]}" | sort -rn | cut -f2)
fi

if wanted asan; then
  stage asan
  # Every test of the programs runs here once, under ASan + UBSan.
  echo "shuffle seed: $SHUFFLE_SEED (VESK_SHUFFLE_SEED)"
  asan_rc=0
  run_programs "$ASAN/shuffle" "ASan + UBSan" < <(
    find "$ASAN" -path "$ASAN/fuzz-bin" -prune -o -name '*_tests' -type f -perm -u+x -printf '%s\t%p\n' |
      sort -rn | cut -f2 | { grep -E "${TEST_PROGRAMS:-.}" || true; } |
      while read -r exe; do printf '%s|%s\n' "$exe" "$GTEST_FILTER_ARG"; done) || asan_rc=$?
  # The test scripts CTest runs (not GoogleTest programs, which ran above).
  scripts_rc=0
  run_ctest "$ASAN/ctest-scripts.log" "test scripts" --test-dir "$ASAN" -j "$JOBS" --output-on-failure \
    -L '^script$' || scripts_rc=$?
  [ "$asan_rc" -eq 0 ] && [ "$scripts_rc" -eq 0 ] || exit 1
fi

if wanted build-release; then
  stage build-release
  # The demo's configuration (build/demo) with the tests: the library's
  # sources are the same compilations, so mostly cache hits after a demo.
  cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_UNITY_BUILD=ON \
    -DVESK_BUILD_BENCH=OFF -DVESK_TEST_BATCH_SIZE=8 -DVESK_TEST_PCH=ON >/dev/null
  cmake --build "$RELEASE" -j "$JOBS"
fi

if wanted release; then
  stage release
  echo "shuffle seed: $SHUFFLE_SEED (VESK_SHUFFLE_SEED)"
  run_programs "$RELEASE/shuffle" "release" < <(
    find "$RELEASE" -name '*_tests' -type f -perm -u+x -printf '%s\t%p\n' |
      sort -rn | cut -f2 | { grep -E "${TEST_PROGRAMS:-.}" || true; } |
      while read -r exe; do printf '%s|%s\n' "$exe" "$GTEST_FILTER_ARG"; done)
fi

stage_done
