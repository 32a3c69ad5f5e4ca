#!/usr/bin/env bash
# Calls under impaired networks, many parties and long duration, through the
# shipped library: builds a release build of libvesksdk.so and the sample
# host (build/demo, as the demo does), then runs each scenario as a whole
# call through the loopback service, whose relay loses, delays, reorders or
# caps the traffic toward every participant. Per scenario it writes one JSON
# record per participant (record-pN.json: frames rendered per second,
# freezes, audio concealment and gaps, latency, send and receive rates
# against the cap, retransmissions, CPU and memory), summary.json and a plot
# (plot.png), under out/callbench/<scenario>/; out/callbench/callbench.json
# gathers the summaries.
#
#   scripts/callbench.sh [--scenario NAME ...] [--parties N|LIST|RANGE] [--seconds S] [--check]
#   scripts/callbench.sh --soak MINUTES
#
#   --scenario NAME  clean, loss2, loss5, loss10, burst5, jitter, cap1m,
#                    capdrop, loss10jitter, lossjitter, outage (repeatable;
#                    default: all but lossjitter, overload8busy,
#                    stalljitter and private_lossjitter_both), and the
#                    adaptation ones:
#                    cap1m720 and cap500k720 (2 parties at 720p on a 1 and a
#                    0.5 Mbit/s link both ways), cap1m4 (4 parties, 1 Mbit/s
#                    downlinks), capdrop2, capdrop4 and capdrop6 (3 -> 0.5 ->
#                    3 Mbit/s both ways at 20 s and 40 s, 2 parties at 720p,
#                    4 and 6; the narrow link does not carry 6 parties'
#                    every picture),
#                    outage10 (a 10 s outage), overload8 (8 parties with the
#                    hosts pinned to 4 cores), overload8busy (the same with
#                    one busy process per host core beside the hosts: a
#                    busy machine; not run by default), stalljitter (5 % loss and 30 ms
#                    jitter with the downlinks at 50 kbit/s for 4 s: the
#                    estimates must climb back from below what the peer's
#                    audio alone sends; not run by default); private_clean, private_loss10,
#                    private_outage and private_reorder (clean, 10 % loss,
#                    the outage and every datagram held back 40-80 ms at
#                    random, with the media over the private transport;
#                    each fails unless its media crossed as private
#                    datagrams); echo (2 parties in rooms: each speaker
#                    heard by its own microphone, the tones in turns); and,
#                    not run by default, private_lossjitter_both (10 % loss
#                    and 50 +- 50 ms delay both ways: what a sender's FEC
#                    does)
#   --parties N      participants, 2 to 8 (default: the scenario's own, else
#                    2); each host runs in its own network namespace. A list
#                    (2,4,6) or a range (2-8) runs each scenario at each
#                    count, its figures under out/callbench/NAME-pN/
#   --seconds S      each scenario's length instead of its own
#   --soak MINUTES   a two-party call with 5 % loss and 30 ms jitter for that
#                    long, sampling memory, threads, descriptors and the
#                    log's size every 10 s; the record says whether each is flat
#   --check          fail (exit 1) when video freezes for over 1 s after the
#                    first 3 s, audio concealment reaches 10 %, a host drops
#                    out of the call, or video takes over 2 s to return
#                    after an outage; the adaptation scenarios also when a
#                    stream runs under 12 frames/s (5 when overloaded, which
#                    allows 2 s freezes), audio concealment reaches 5 %, the
#                    send rate is not under a dropped cap within 3 s, or not
#                    back to 80 % of its rate within 15 s of the cap's end,
#                    and, from 5 s after a cap starts until it ends (a link
#                    that drops and comes back: from the drop), when a
#                    stream's audio is 400 ms late or more (its worst 5-s
#                    median), its pictures' latency p95 reaches 600 ms, or a
#                    shown stream has a 1-s window under 10 frames/s;
#                    the outage scenarios when the picture is not current
#                    (latency under 300 ms) within 1.5 s of the link's
#                    return, or a second's sending after it exceeds twice
#                    the rate before
#
# Needs root: network namespaces are made for the service and each host.
# VESK_DEMO_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "callbench: needs root, to make a network namespace for the service and each participant." >&2
  exit 1
fi

source scripts/sample-host-build.sh

rc=0
# A release build holds lip sync and the picture after an outage to their
# goals (the CI calls' sanitizer builds to wider bounds).
/usr/bin/python3 testbed/call/callbench.py --host-binary "$HOST" --library "$LIBRARY" --out "$ROOT/out/callbench" \
  --lip-sync-goal --outage-goals "$@" || rc=$?
if [ "$rc" -eq 77 ]; then
  echo "callbench: network namespaces cannot be made on this machine (root with CAP_SYS_ADMIN is needed)" >&2
  exit 1
fi
exit "$rc"
