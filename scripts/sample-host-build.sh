# Sourced by the scripts that run whole calls (demo.sh, callbench.sh): installs
# what is missing and builds a release build of libvesksdk.so and the sample
# host in build/demo; sets HOST and LIBRARY to what it built. Expects ROOT
# (the repository) and the current folder there.
echo "== installing what is missing"
bash scripts/install-deps.sh

echo "== building the library and the sample host (release, build/demo)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
BUILD="$ROOT/build/demo"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF \
  -DVESK_UNITY_BUILD=ON >/dev/null
cmake --build "$BUILD" -j "${VESK_DEMO_JOBS:-$(nproc)}" --target vesksdk_shared vesk_sample_host

HOST="$(find "$BUILD" -name vesk_sample_host -type f -perm -u+x | head -1)"
LIBRARY="$(find "$BUILD" -name libvesksdk.so -type f | head -1)"
[ -n "$HOST" ] && [ -n "$LIBRARY" ] || { echo "the build made no sample host or library" >&2; exit 1; }
