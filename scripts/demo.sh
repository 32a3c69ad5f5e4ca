#!/usr/bin/env bash
# The demo: a whole call through the shipped library on this machine.
# Installs what is missing, builds a release build of libvesksdk.so and the
# sample host (build/demo), starts the loopback conferencing service and runs
# one sample host per participant, each in its own network namespace; they
# call one conference with a moving test pattern and a tone each, stay for
# the given time, hang up and shut down. Prints a summary (login, call,
# roster, frames rendered per remote stream and their rate, audio heard,
# packets lost, round trip, CPU, memory, latency) and where the files are
# (out/demo/), then one verdict line: whether the call passed the call
# runner's checks (every participant logged in, connected, saw the others'
# video advance and heard their tones, and shut down cleanly), whether the
# machine was too busy to give the hosts the CPU they asked for, and how many
# cores the call needed. Then a second call of two participants, each in a
# room (its speaker heard by its own microphone, 40 ms later and 10 dB
# weaker) with their tones in turns, shows the audio enhancement that every
# call runs by default: it prints the echo return loss through the call
# (goal >= 35 dB), the near talker's level in double talk against alone
# (goal within 3 dB) and the enhancement's CPU per 10 ms (out/demo-echo/).
# Exits non-zero when a call failed.
#
#   scripts/demo.sh [--seconds S] [--parties N] [--keep] [--no-echo]
#
#   --seconds S   how long the call lasts (default 20)
#   --parties N   participants, 1 to 8 (default 2)
#   --keep        keep the working files too (certificates, configurations,
#                 the service's log, in out/demo/work)
#   --no-echo     leave out the call in rooms
#
# Needs root: network namespaces are made for the service and each host.
# VESK_DEMO_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

SECONDS_ARG=20
PARTIES=2
KEEP=()
ECHO_CALL=1
ECHO_SECONDS=30
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage 64; SECONDS_ARG="$2"; shift 2 ;;
    --seconds=*) SECONDS_ARG="${1#*=}"; shift ;;
    --parties) [ $# -ge 2 ] || usage 64; PARTIES="$2"; shift 2 ;;
    --parties=*) PARTIES="${1#*=}"; shift ;;
    --keep) KEEP=(--keep); shift ;;
    --no-echo) ECHO_CALL=0; shift ;;
    -h|--help) usage 0 ;;
    *) echo "demo: unknown option $1" >&2; usage 64 ;;
  esac
done
[[ "$PARTIES" =~ ^[1-8]$ ]] || { echo "demo: --parties must be 1 to 8" >&2; exit 64; }
[[ "$SECONDS_ARG" =~ ^[0-9]+([.][0-9]+)?$ ]] && [ "${SECONDS_ARG%%.*}" -ge 1 ] ||
  { echo "demo: --seconds must be a number of seconds, at least 1" >&2; exit 64; }

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root, to make a network namespace for the service and each participant." >&2
  echo "      Run it as root: sudo scripts/demo.sh $*" >&2
  exit 1
fi

source scripts/sample-host-build.sh

OUT="$ROOT/out/demo"
echo "== a call of $PARTIES participant(s) for ${SECONDS_ARG} s"
# The cores the hosts may use: the demo's own (taskset -c 0,1 scripts/demo.sh
# gives them two), which they inherit. Their busy and total CPU time so far
# (from their lines of /proc/stat): over the call they say whether the hosts
# had the CPU they asked for. The whole machine's figure would call two full
# cores of eight a machine with CPU to spare.
HOST_CPUS="$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
cpu_times() {
  awk -v cpus="$HOST_CPUS" 'BEGIN { n = split(cpus, c, " "); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    ($1 in want) { b += $2+$3+$4+$7+$8+$9; t += $2+$3+$4+$5+$6+$7+$8+$9 } END { print b + 0, t + 0 }' /proc/stat
}
read -r busy0 total0 < <(cpu_times)
rc=0
/usr/bin/python3 testbed/call/run_call.py --host-binary "$HOST" --library "$LIBRARY" --parties "$PARTIES" \
  --seconds "$SECONDS_ARG" --out "$OUT" --check "${KEEP[@]}" || rc=$?
read -r busy1 total1 < <(cpu_times)
if [ "$rc" -eq 77 ]; then
  echo "demo: network namespaces cannot be made on this machine (root with CAP_SYS_ADMIN is needed)" >&2
  exit 1
fi
CORES="$(wc -w <<<"$HOST_CPUS")"
BUSY_CORES="$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) -v n="$CORES" \
  'BEGIN{printf "%.2f", (t > 0 ? n * b / t : 0)}')"

echo
echo "== files in ${OUT#"$ROOT"/}/"
echo "  summary.json, figures.json     what the summary above says, and CPU, memory, frame rate and latency per host"
for p in $(seq 1 "$PARTIES"); do
  d="$OUT/p$p"
  [ -d "$d" ] || continue
  echo "  p$p/: $(cd "$d" && ls -d last-*.png contact-sheet.png speaker.wav stats.json timeline.jsonl windows \
    2>/dev/null | tr '\n' ' ')"
done
echo "  (last-<stream>.png: the last frame rendered of each remote stream; contact-sheet.png: frames over"
echo "   the call; speaker.wav: what the participant heard; timeline.jsonl: every event with its time)"
echo
# One line: passed or failed (the call runner's checks and the hosts' exit
# codes), and whether the cores the hosts may use had the CPU the call needed.
verdict_rc=0
/usr/bin/python3 testbed/call/verdict.py "$OUT" "$CORES" "$BUSY_CORES" || verdict_rc=$?

echo_rc=0
if [ "$ECHO_CALL" -eq 1 ]; then
  echo
  echo "== two participants in rooms for ${ECHO_SECONDS} s: the echo through the call"
  /usr/bin/python3 testbed/call/run_call.py --host-binary "$HOST" --library "$LIBRARY" --parties 2 \
    --seconds "$ECHO_SECONDS" --room --out "$ROOT/out/demo-echo" --check "${KEEP[@]}" || echo_rc=$?
  if [ "$echo_rc" -eq 0 ]; then
    echo "demo echo passed (each figure against its goal above; out/demo-echo/echo.json)"
  else
    echo "demo echo FAILED: the FAILED lines above (out/demo-echo/echo.json)"
  fi
fi
[ "$rc" -eq 0 ] && [ "$verdict_rc" -eq 0 ] && [ "$echo_rc" -eq 0 ] || exit 1
