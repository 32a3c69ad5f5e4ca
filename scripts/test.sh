#!/usr/bin/env bash
# Sets up a machine and runs every test: installs the dependencies, builds
# under AddressSanitizer + UndefinedBehaviorSanitizer (unity build) and runs
# every CTest test; builds the concurrency suites under ThreadSanitizer and
# runs them; builds each fuzz target with clang and runs it briefly on its
# corpus. Exits non-zero on any failure; ends with CTest's summary line.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
JOBS="$(nproc)"
BUILD="${VESK_BUILD_ROOT:-$ROOT/build}"
FUZZ_SECONDS="${VESK_FUZZ_SECONDS:-5}"
# Test suites run under ThreadSanitizer as well (CTest name prefixes).
TSAN_SUITES=(kzplat media_engine service)

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

SAN_FLAGS="-O1 -g -fno-omit-frame-pointer -DNDEBUG"

echo "== configure and build (ASan + UBSan, unity)"
cmake -S . -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DVESK_SANITIZE=address,undefined -DVESK_UNITY_BUILD=ON >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"

echo "== configure and build (TSan: ${TSAN_SUITES[*]})"
cmake -S . -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
  -DVESK_SANITIZE=thread -DVESK_UNITY_BUILD=ON -DVESK_BUILD_BENCH=OFF >/dev/null
tsan_targets=()
for s in "${TSAN_SUITES[@]}"; do tsan_targets+=("${s}_tests"); done
cmake --build "$BUILD/tsan" -j "$JOBS" --target "${tsan_targets[@]}"

echo "== build fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B "$BUILD/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS="-O1 -g -DNDEBUG" \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD/fuzz" -j "$JOBS"

echo "== run fuzz targets (${FUZZ_SECONDS}s each)"
shopt -s nullglob
for exe in "$BUILD"/fuzz/fuzz-bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  name="${name#fuzz_}"
  corpus="$ROOT/fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then
    echo "fuzz target $name has no corpus at fuzz/corpus/$name" >&2
    exit 1
  fi
  work="$BUILD/fuzz/work/$name"
  rm -rf "$work" && mkdir -p "$work"
  if ! "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
       "$work" "$corpus" >"$BUILD/fuzz/$name.log" 2>&1; then
    tail -50 "$BUILD/fuzz/$name.log" >&2
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  echo "fuzz $name: $(grep -c . "$work"/* 2>/dev/null | wc -l) new inputs, ok"
done

echo "== run tests (TSan: ${TSAN_SUITES[*]})"
tsan_regex="^($(IFS='|'; echo "${TSAN_SUITES[*]}"))\\."
(cd "$BUILD/tsan" && ctest -j "$JOBS" --output-on-failure -R "$tsan_regex")

echo "== run tests (ASan + UBSan)"
cd "$BUILD/asan"
ctest -j "$JOBS" --output-on-failure
