#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and CI need.
# Idempotent: when everything is present it returns at once without touching
# the network; apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config lld
  clang libclang-rt-14-dev
  # product dependencies
  libssl-dev openssl libcurl4-openssl-dev libsqlite3-dev
  libprotobuf-dev protobuf-compiler libopus-dev libfftw3-dev
  libopencv-core-dev libopencv-imgproc-dev libeigen3-dev libyuv-dev
  libjpeg62-turbo-dev libavcodec-dev libavformat-dev libavfilter-dev
  libavutil-dev libswscale-dev libswresample-dev zlib1g-dev rapidjson-dev
  libb64-dev libmfx-dev libx265-dev
  # tests, yardsticks and test peers
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsrtp2-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good
  libspeexdsp-dev libsoxr-dev libisal-dev
  ffmpeg python3 python3-websockets python3-protobuf python3-numpy python3-matplotlib dnsmasq dante-server tshark sox espeak-ng
  libjpeg-turbo-progs
  iputils-ping iproute2 coreutils iperf3 sqlite3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer for it.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
