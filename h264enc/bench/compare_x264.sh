#!/usr/bin/env bash
# Compares our encoder with x264 (through ffmpeg) on one raw clip, one
# thread each.
#
# MODE=qp (default): we code at a fixed QP, with CAVLC and with CABAC, x264
# at the bitrate we achieved (baseline against our CAVLC row, high against
# our CABAC row). Prints encode fps (CPU time), bitrate and PSNR (ffmpeg's
# psnr filter against the source) side by side.
#
# MODE=rate: both code at the target BITRATE through their rate control
# (ours through the wrapper, as a call would, with an intra period of
# INTRA seconds; x264 with the same key-frame interval and a VBV of half a
# second). Prints encode fps, the produced rate, skipped frames, PSNR over
# the displayed frames (a skipped frame shows the one before it, as a
# receiver would) and the largest frame.
#
#   h264enc/bench/compare_x264.sh [path/to/lumo_yuv_encode]
#
# Environment: W, H (1280x720), FRAMES (300), FPS (30), QP (26),
# CLIP (a lavfi source; mandelbrot), FILTER (filters after it, e.g.
# noise=alls=10:allf=t for camera noise; none), TMPDIR_BASE (/dev/shm), MODE (qp),
# BITRATE (1500000 bit/s), INTRA (2 seconds; 0: only the first frame).
set -euo pipefail

# ffmpeg here spends much of its time in page faults from glibc trimming
# and unmapping freed blocks, which would make x264 look up to twice as
# slow as it is: both run without them.
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=2000000000:glibc.malloc.mmap_threshold=1000000000

DRIVER=${1:-build/rel/h264enc/lumo_yuv_encode}
W=${W:-1280}
H=${H:-720}
FRAMES=${FRAMES:-300}
FPS=${FPS:-30}
QP=${QP:-26}
CLIP=${CLIP:-mandelbrot}
BASE=${TMPDIR_BASE:-/dev/shm}
MODE=${MODE:-qp}
BITRATE=${BITRATE:-1500000}
INTRA=${INTRA:-2}

[ -x "$DRIVER" ] || { echo "no driver at $DRIVER (build with -DVESK_BUILD_BENCH=ON)" >&2; exit 2; }
WORK=$(mktemp -d "$BASE/h264enc-compare.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/source.yuv

ffmpeg -nostdin -v error -f lavfi -i "${CLIP}=size=${W}x${H}:rate=${FPS}${FILTER:+,$FILTER}" -frames:v "$FRAMES" \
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

# PSNR of the frames a receiver displays: decoded frames paired with the
# input frames by the per-frame log ("index bytes type"; 0 bytes: skipped,
# the previous frame stays on screen).
displayed_psnr() {
  local stream=$1 log=$2 dec=$WORK/decoded.yuv disp=$WORK/displayed.yuv
  ffmpeg -nostdin -v error -f h264 -i "$stream" -f rawvideo -pix_fmt yuv420p -y "$dec"
  /usr/bin/python3 - "$dec" "$disp" "$log" "$((W * H * 3 / 2))" <<'PY'
import sys
dec, disp, log, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(dec, "rb") as fin, open(disp, "wb") as fout, open(log) as flog:
    last = None
    for line in flog:
        coded = int(line.split()[1]) > 0
        if coded or last is None:
            frame = fin.read(size)
            if len(frame) == size:
                last = frame
        if last is not None:
            fout.write(last)
PY
  ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r "$FPS" -i "$disp" \
    -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r "$FPS" -i "$SRC" \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
}

rate_header() {
  echo "${W}x${H}, ${FRAMES} frames of ${CLIP} at ${FPS} fps, one thread, target $((BITRATE / 1000)) kbit/s," \
    "intra period ${INTRA} s"
  printf "%-30s %8s %9s %8s %9s %12s %5s\n" "encoder" "fps" "kbit/s" "skipped" "PSNR dB" "largest B" "IDRs"
}

ours_rate() {
  local out=$WORK/ours_rate_$1.264 log=$WORK/ours_rate_$1.txt line fps
  line=$(LUMO_FRAME_LOG=$log "$DRIVER" "$SRC" "$W" "$H" "$FPS" "$BITRATE" "$out" "$FRAMES" "$1" \
    "$(awk -v s="$INTRA" -v f="$FPS" 'BEGIN { printf "%d", s * f }')")
  fps=$(sed -n 's/.*fps=\([0-9.]*\).*/\1/p' <<<"$line")
  printf "%-30s %8.2f %9s %8s %9s %12s %5s\n" "ours $1" "$fps" "$(kbps_of "$out")" \
    "$(sed -n 's/.*skipped=\([0-9]*\).*/\1/p' <<<"$line")" "$(displayed_psnr "$out" "$log")" \
    "$(sed -n 's/.*largest=\([0-9]*\).*/\1/p' <<<"$line")" "$(awk '$3 == 5 { n++ } END { print n + 0 }' "$log")"
}

x264_rate() {
  local preset=$1 profile=$2 out=$WORK/x264_rate_$1_$2.264 log=$WORK/x264_rate.txt gop bench utime
  gop=$(awk -v s="$INTRA" -v f="$FPS" 'BEGIN { printf "%d", (s > 0 ? s * f : 100000) }')
  bench=$(ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r "$FPS" -i "$SRC" \
    -c:v libx264 -preset "$preset" -tune zerolatency -profile:v "$profile" -bf 0 -refs 1 -threads 1 \
    -g "$gop" -keyint_min "$gop" -sc_threshold 0 -b:v "$BITRATE" -maxrate "$BITRATE" -bufsize "$((BITRATE / 2))" \
    -benchmark -f h264 -y "$out" 2>&1)
  utime=$(sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p' <<<"$bench" | tail -1)
  # One line per frame in decoding order: size and whether it is a key frame.
  ffprobe -v error -f h264 -show_entries packet=size,flags -of csv=p=0 "$out" |
    awk -F, '{ print NR - 1, $1, ($2 ~ /K/ ? 5 : 1) }' >"$log"
  printf "%-30s %8.2f %9s %8s %9s %12s %5s\n" "x264 $preset $profile" \
    "$(awk -v n="$FRAMES" -v t="$utime" 'BEGIN { print (t > 0 ? n / t : 0) }')" "$(kbps_of "$out")" \
    "$(awk -v n="$FRAMES" 'END { print n - NR }' "$log")" "$(displayed_psnr "$out" "$log")" \
    "$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$log")" "$(awk '$3 == 5 { n++ } END { print n + 0 }' "$log")"
}

if [ "$MODE" = rate ]; then
  rate_header
  ours_rate cavlc
  x264_rate superfast baseline
  ours_rate cabac
  x264_rate veryfast high
  exit 0
fi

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
