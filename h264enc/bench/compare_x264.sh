#!/usr/bin/env bash
# Compares our encoder with x264 (through ffmpeg) on one raw clip, one
# thread each: we code at a fixed QP, with CAVLC and with CABAC, x264 at the
# bitrate we achieved (baseline against our CAVLC row, high against our
# CABAC row).
# Prints encode fps (CPU time), bitrate and PSNR (ffmpeg's psnr filter
# against the source) side by side.
#
#   h264enc/bench/compare_x264.sh [path/to/lumo_yuv_encode]
#
# Environment: W, H (1280x720), FRAMES (300), FPS (30), QP (26),
# CLIP (a lavfi source; mandelbrot), TMPDIR_BASE (/dev/shm).
set -euo pipefail

DRIVER=${1:-build/rel/h264enc/lumo_yuv_encode}
W=${W:-1280}
H=${H:-720}
FRAMES=${FRAMES:-300}
FPS=${FPS:-30}
QP=${QP:-26}
CLIP=${CLIP:-mandelbrot}
BASE=${TMPDIR_BASE:-/dev/shm}

[ -x "$DRIVER" ] || { echo "no driver at $DRIVER (build with -DVESK_BUILD_BENCH=ON)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/h264enc-compare.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/source.yuv

ffmpeg -nostdin -v error -f lavfi -i "${CLIP}=size=${W}x${H}:rate=${FPS}" -frames:v "$FRAMES" \
  -pix_fmt yuv420p -f rawvideo "$SRC"

# PSNR of an Annex B stream against the source. A raw stream carries no
# rate: without -r before -i the filter would pair the wrong frames.
psnr() {
  ffmpeg -nostdin -hide_banner -r "$FPS" -f h264 -i "$1" \
    -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r "$FPS" -i "$SRC" \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
}

kbps_of() {
  local bytes
  bytes=$(stat -c %s "$1")
  awk -v b="$bytes" -v f="$FPS" -v n="$FRAMES" 'BEGIN { printf "%.1f", b * 8 * f / n / 1000 }'
}

# Our stream with the given entropy coder ("cavlc" or "cabac"): sets
# OUR_FPS, OUR_KBPS, OUR_PSNR and RATE/HALF for the x264 rows after it.
ours() {
  local out=$WORK/ours_$1.264 line
  line=$("$DRIVER" "$SRC" "$W" "$H" "$FPS" "$QP" "$out" "$FRAMES" "$1")
  OUR_FPS=$(sed -n 's/.*fps=\([0-9.]*\).*/\1/p' <<<"$line")
  OUR_KBPS=$(sed -n 's/.*kbps=\([0-9.]*\).*/\1/p' <<<"$line")
  OUR_PSNR=$(psnr "$out")
  RATE=$(awk -v k="$OUR_KBPS" 'BEGIN { printf "%d", k * 1000 }')
  HALF=$(awk -v r="$RATE" 'BEGIN { printf "%d", r / 2 }')
}

x264_row() {
  local preset=$1 profile=$2 out=$WORK/x264_$1_$2.264 log utime
  log=$(ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r "$FPS" -i "$SRC" \
    -c:v libx264 -preset "$preset" -tune zerolatency -profile:v "$profile" -bf 0 -refs 1 -threads 1 \
    -b:v "$RATE" -maxrate "$RATE" -bufsize "$HALF" -benchmark -f h264 -y "$out" 2>&1)
  utime=$(sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p' <<<"$log" | tail -1)
  printf "%-34s %9.2f %10s %8s\n" "x264 $preset $profile" \
    "$(awk -v n="$FRAMES" -v t="$utime" 'BEGIN { print (t > 0 ? n / t : 0) }')" "$(kbps_of "$out")" "$(psnr "$out")"
}

echo "${W}x${H}, ${FRAMES} frames of ${CLIP} at ${FPS} fps, one thread"
printf "%-34s %9s %10s %8s\n" "encoder" "fps" "kbit/s" "PSNR dB"
ours cavlc
printf "%-34s %9.2f %10s %8s\n" "ours CAVLC, QP $QP" "$OUR_FPS" "$OUR_KBPS" "$OUR_PSNR"
x264_row superfast baseline
x264_row ultrafast baseline
ours cabac
printf "%-34s %9.2f %10s %8s\n" "ours CABAC (High), QP $QP" "$OUR_FPS" "$OUR_KBPS" "$OUR_PSNR"
x264_row superfast high
x264_row veryfast high
