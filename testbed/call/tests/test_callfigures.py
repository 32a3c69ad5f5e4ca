"""The impaired-call figures on a synthetic scenario folder: frames with a
freeze and an outage, speaker WAVs with a gap, a glitch and a mute, relay
counters with a rate cap that drops and returns, and files left out."""

import contextlib
import io
import json
import math
import os
import shutil
import sys
import tempfile
import unittest
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.dont_write_bytecode = True

import analysis  # noqa: E402
import callfigures  # noqa: E402

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False

RATE = 48000
C = 200000.0  # mono_ms at which p1 connects; p2 connects 200 ms later
SECONDS = 30.0
PIDS = {"p1": 11, "p2": 12}
CAP = (10.0, 20.0, 500)  # from, to (s after C), kbit/s on p1's up direction
OUTAGE = (25.0, 27.0)  # loss 1.0 on both directions of everyone
FREEZE = (5.0, 6.5)  # p1 renders p2's last picture again and again
MUTE = (8.0, 9.0)  # p1 mutes


def at(seconds):
    return C + seconds * 1000.0


def write_lines(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for line in lines:
            f.write(json.dumps(line) + "\n")


def write_wav(path, signal, start_mono_ms):
    pcm = (np.clip(signal, -1, 1) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.repeat(pcm, 2).tobytes())
    with open(path + ".json", "w") as f:
        json.dump({"start_mono_ms": start_mono_ms, "rate": RATE, "channels": 2}, f)


def tone(hz, db, seconds, silent=(), noisy=()):
    """A sine from C on; ``silent`` spans set to zero, ``noisy`` spans with
    loud noise added (s after C)."""
    t = np.arange(int(seconds * RATE)) / RATE
    out = 10 ** (db / 20.0) * np.sin(2 * math.pi * hz * t)
    noise = np.random.default_rng(1).normal(0, 0.2, len(t))
    for a, b in silent:
        out[(t >= a) & (t < b)] = 0
    for a, b in noisy:
        span = (t >= a) & (t < b)
        out[span] += noise[span]
    return out


def marker(hz, db, seconds, latency_ms, silent=()):
    """A sender's marker as a receiver plays it from C on, ``latency_ms``
    after its capture: on for the first 200 ms of every whole second."""
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.where((C + t * 1000.0 - latency_ms) % 1000 < 200, 10 ** (db / 20.0) * np.sin(2 * math.pi * hz * t), 0.0)
    for a, b in silent:
        out[(t >= a) & (t < b)] = 0
    return out


def video_frames(source, begin_s, end_s, freeze=None, gap=None):
    """30 fps from ``source``; during ``freeze`` the last counter repeats,
    during ``gap`` nothing is rendered."""
    out, counter = [], 0
    for i in range(int(begin_s * 30), int(end_s * 30)):
        s = i / 30.0
        if gap and gap[0] <= s < gap[1]:
            continue
        if not (freeze and freeze[0] <= s < freeze[1]):
            counter = i
        out.append({"ev": "frame", "source": source, "width": 640, "height": 360, "counter": counter,
                    "capture_ms": at(s) - 40, "mono_ms": at(s)})
    return out


def timeline(connect_s, sender, source, frames, actions=()):
    lines = [{"ev": "onCallStateChanged", "state": 2, "mono_ms": at(connect_s) - 100},
             {"ev": "onCallStateChanged", "state": 0, "mono_ms": at(connect_s)},
             {"ev": "onVideoStreamsChanged", "mono_ms": at(connect_s) + 50,
              "streams": [{"source": source, "name": "Participant %s" % sender[1:], "uri": "100%s@DESK" % sender[1:],
                           "content": False}]}]
    lines += [{"ev": "action", "op": op, "mono_ms": at(s)} for s, op in actions]
    lines += [{"ev": "stats", "mono_ms": at(s), "stats": {"people": {"videoTx": [{"actBw": 900}]}}}
              for s in range(2, int(SECONDS), 2)]
    lines += frames
    lines.append({"ev": "onCallStateChanged", "state": 1, "mono_ms": at(SECONDS)})
    return sorted(lines, key=lambda e: e["mono_ms"])


def p1_offered_kbps(s):
    """What p1 tries to send in the second ending at ``s``: 1500, slow to
    come under the 500 cap (from 13 s), back above 80 % of 1500 at 22 s."""
    if s <= 12 or s >= 22:
        return 1500
    if s <= 20:
        return 400
    return 600


def relay_lines():
    lines, up_bytes, in_bytes, out_bytes, offered, lost = [], 0, 0, 0, 0, 0
    for s in range(-1, int(SECONDS) + 1):
        if s > -1:
            kbps = p1_offered_kbps(s)
            capped = CAP[0] < s <= CAP[1]
            up_bytes += kbps * 125
            in_bytes += min(kbps, CAP[2]) * 125 if capped else kbps * 125
            out_bytes += 800 * 125
            offered += 100
            lost += 10 if capped and kbps > CAP[2] else 0
        p1 = {"in": {"audio": [0, in_bytes // 10], "video": [0, in_bytes - in_bytes // 10], "video_rtcp": [0, 10 ** 6]},
              "out": {"video": [0, out_bytes]},
              # A key-frame request every 2 s, one audio redundancy request
              # at 10 s and 11 s.
              "feedback": {"fir": max(s, 0) // 2, "arr": min(max(s - 9, 0), 2)},
              "impairment": {"up": {"offered": offered, "offered_bytes": up_bytes, "delivered": offered - lost,
                                    "lost_random": 0, "lost_burst": 0, "dropped_queue": lost},
                             "down": None}}
        lines.append({"mono_ms": at(s), "counters": {"9001": {"11": p1, "12": {"in": {}, "out": {}}}}})
    return lines


CDR = {"media": {"audio": {"fc": {"conceal": {"10": 7, "20": 1}}},
                 "video": {"retransReq": 4, "retransRecv": 3, "retransWork": 2, "totalSendRetrans": 5}}}
RTCP = ("12-14 18:07:41.806 [I] 1 [ME] - RTCP send:rr=0,sr=1,nack=%d,retrans=%d,fir=0  "
        "recv:rr=1,sr=0,,seds=1,nack=%d,retrans=%d,ts=0 type=%d, name=0\n")


def make_scenario(folder):
    plan = {"p1": {"index": 1, "display_name": "Participant 1", "tone": [440.0, -12.0], "marker": [1400.0, -30.0],
                   "fps": 30,
                   "seconds": SECONDS, "actions": [{"at": MUTE[0], "op": "mute"}, {"at": MUTE[1], "op": "unmute"}]},
            "p2": {"index": 2, "display_name": "Participant 2", "tone": [660.0, -12.0], "fps": 30,
                   "seconds": SECONDS - 0.2, "actions": []}}
    schedule = [{"mono_ms": at(CAP[0]), "at_s": CAP[0], "direction": "up", "parties": ["p1"],
                 "params": {"rate_kbps": CAP[2]}},
                {"mono_ms": at(CAP[1]), "at_s": CAP[1], "direction": "up", "parties": ["p1"], "params": {}},
                {"mono_ms": at(OUTAGE[0]), "at_s": OUTAGE[0], "direction": "both", "params": {"loss": 1.0}},
                {"mono_ms": at(OUTAGE[1]), "at_s": OUTAGE[1], "direction": "both", "params": {}}]
    with open(os.path.join(folder, "scenario.json"), "w") as f:
        json.dump({"name": "cap-and-outage", "parties": 2, "seconds": SECONDS, "pids": PIDS,
                   "schedule": schedule, "plan": plan}, f)
    # p1, who stays longer, sees p2 go from its roster 300 ms after p2 hung up.
    write_lines(os.path.join(folder, "p1", "timeline.jsonl"), sorted(timeline(
        0.0, "p2", "srcB", video_frames("srcB", 0.5, SECONDS, freeze=FREEZE, gap=(OUTAGE[0], OUTAGE[1] + 0.5)),
        actions=[(MUTE[0], "mute"), (MUTE[1], "unmute")]) + [
            {"ev": "onRosterChanged", "num": 2, "mono_ms": at(0.3)},
            {"ev": "onRosterChanged", "num": 1, "mono_ms": at(SECONDS) + 300}], key=lambda e: e["mono_ms"]))
    write_lines(os.path.join(folder, "p2", "timeline.jsonl"), timeline(
        0.2, "p1", "srcA", video_frames("srcA", 0.6, SECONDS)))
    # p1 hears p2 with a 250 ms hole, a 30 ms glitch and the outage (to
    # 27.3 s); p2 hears p1 silent while p1 is muted and in the outage.
    write_wav(os.path.join(folder, "p1", "speaker.wav"),
              tone(660, -12, SECONDS, silent=[(12.0, 12.25), (OUTAGE[0], OUTAGE[1] + 0.3)], noisy=[(15.0, 15.03)]),
              C)
    # p2 hears p1's marker 100 ms after its capture, 60 ms after p1's
    # pictures of the same moment.
    p2_silent = [(MUTE[0] + 0.1, MUTE[1] + 0.15), (OUTAGE[0], OUTAGE[1] + 0.3)]
    write_wav(os.path.join(folder, "p2", "speaker.wav"),
              tone(440, -12, SECONDS, silent=p2_silent) + marker(1400, -30, SECONDS, 100, silent=p2_silent), C)
    write_lines(os.path.join(folder, "relay.jsonl"), relay_lines())
    write_lines(os.path.join(folder, "p1", "proc.jsonl"),
                [{"mono_ms": at(s), "rss_kib": 100000, "threads": 40, "fds": 50 + s // 3, "cpu_ms": 500 * s,
                  "log_bytes": s * (2 << 20) // 60,
                  # Its threads wait 1.5 times as long as they run; one
                  # that ends at 10 s takes its own figures away.
                  "run_ms": 400 * s - 1000 * (s >= 10), "wait_ms": 600 * s - 2000 * (s >= 10)}
                 for s in range(0, int(SECONDS) + 1)])
    write_lines(os.path.join(folder, "machine.jsonl"),
                [{"mono_ms": at(s), "busy_cores": 2.0 + (s == 5), "cores": 8} for s in range(0, int(SECONDS))])
    os.makedirs(os.path.join(folder, "p1", "sdk-log"))
    with open(os.path.join(folder, "p1", "sdk-log", "veskSdk.log"), "w") as f:
        f.write(RTCP % (1, 0, 2, 0, 0) + RTCP % (3, 1, 4, 2, 0) + RTCP % (5, 0, 0, 1, 1))
        for recovered, socket in ((3, 1), (7, 1), (2, 2)):
            f.write("12-14 18:07:50.100 [I] 1 [ME] - KZFECRecvProcessor recovered=%d,decoded=40,socketid=%d\n"
                    % (recovered, socket))
        f.write("12-14 18:07:56 [I] 1 [CA] - CDR string size=10, str=%s\n" % json.dumps(CDR))


class CapBackWhereItDropped(unittest.TestCase):
    def test_raise_to_the_earlier_cap_ends_the_drop(self):
        # 3000 kbit/s from 0 s, 500 from 20 s, 3000 again from 40 s; the
        # rate is 900, falls under 500 at 22 s, is back over 720 at 44 s.
        series = [(float(t), 900.0 if t <= 21 else 400.0 if t <= 43 else 800.0) for t in range(1, 60)]
        changes = [(0.0, 0, 3000.0), (20000.0, 3000.0, 500.0), (40000.0, 500.0, 3000.0), (50000.0, 3000.0, 4000.0)]
        got = callfigures.adaptation(changes, series, 0.0)
        self.assertEqual([r["kind"] for r in got], ["drop", "drop", "end", "raise"])
        self.assertEqual(got[1]["under_cap_s"], 2.0)
        self.assertEqual((got[2]["baseline_kbps"], got[2]["recovered_s"]), (900.0, 4.0))


    def test_return_is_read_from_the_media_when_given(self):
        # After the cap ends at 40 s a probe's padding fills the offered
        # rate at 42 s while the media stays at 430 kbit/s until 57 s.
        offered = [(float(t), 900.0 if t <= 21 else 400.0 if t <= 40 else 1200.0) for t in range(1, 60)]
        media = [(float(t), 900.0 if t <= 21 else 400.0 if t <= 40 else 430.0 if t < 57 else 850.0)
                 for t in range(1, 60)]
        changes = [(0.0, 0, 3000.0), (20000.0, 3000.0, 500.0), (40000.0, 500.0, 3000.0)]
        self.assertEqual(callfigures.adaptation(changes, offered, 0.0)[2]["recovered_s"], 1.0)
        end = callfigures.adaptation(changes, offered, 0.0, media=media)[2]
        self.assertEqual((end["kind"], end["baseline_kbps"], end["recovered_s"]), ("end", 900.0, 17.0))
        # One second above 80 % (a queue draining at 42 s) is not the rate
        # back: it is read over 3 s.
        spike = [(t, 1200.0 if t == 42 else v) for t, v in media]
        self.assertEqual(callfigures.adaptation(changes, offered, 0.0, media=spike)[2]["recovered_s"], 17.0)


class CapThatNeverBites(unittest.TestCase):
    def test_no_adaptation_times_where_the_rate_was_never_above_the_cap(self):
        # 900 kbit/s throughout; a cap of 2000 from 20 s to 40 s never bites,
        # one of 500 from 45 s does (the rate falls under it at 47 s).
        series = [(float(t), 900.0 if t <= 46 else 400.0) for t in range(1, 60)]
        changes = [(20000.0, 0, 2000.0), (40000.0, 2000.0, 0), (45000.0, 0, 500.0)]
        got = callfigures.adaptation(changes, series, 0.0)
        self.assertEqual([(r["kind"], bool(r.get("never_above"))) for r in got],
                         [("drop", True), ("end", True), ("drop", False)])
        self.assertEqual((got[0]["under_cap_s"], got[1]["recovered_s"]), (None, None))
        self.assertEqual(got[2]["under_cap_s"], 2.0)
        participant = {"connected": True, "call_seconds": 60.0, "planned_seconds": 60.0, "video": {}, "audio": {},
                       "resources": {"cpu_cores": None, "rss_kib_10s": None, "rss_kib_end": None},
                       "retransmissions": {"rtcp_send_nack": None, "rtcp_send_retrans": None},
                       "adaptation": [dict(r, direction="up") for r in got]}
        summary = {"name": "cap", "parties": 1, "machine": {"busy_cores_mean": None, "busy_cores_max": None},
                   "headline": {k: None for k in ("worst_longest_freeze_ms", "worst_freeze_after_settle_ms",
                                                  "worst_concealment_share", "mean_receive_fps", "under_cap_s",
                                                  "cap_recovery_s")},
                   "participants": {"p1": participant}}
        caps = [line for line in callfigures.table(summary) if line.startswith("  cap ")]
        self.assertEqual([line.split(": ", 1)[1] for line in caps],
                         ["never above the cap", "never above the cap", "under after 2.00 s"])
        self.assertEqual(callfigures.check_goals(summary, {"under_cap_s": 3.0, "recovered_s": 3.0}), [])


class ConversationUnderACap(unittest.TestCase):
    def test_figures_count_from_a_while_after_the_cap_and_only_while_a_stream_shows(self):
        # A cap at 10 s, lifted at 40 s; another from 50 s to the end at
        # 52 s (too short to count).
        changes = [(10000.0, 0, 500.0), (40000.0, 500.0, 0), (50000.0, 0, 500.0)]
        spans = callfigures.capped_spans(changes, 52000.0)
        self.assertEqual(spans, [(15000.0, 40000.0)])
        # 15 frames/s from 15 s, a 1.5 s freeze at 20 s (shown, counted:
        # its windows read 0 and 7 frames/s), taken off the layout from
        # 30 s to 35 s (not shown: nothing counted), 200 ms late but 900 ms
        # over the second after the freeze.
        frames, t, counter = [], 15000.0, 0
        while t < 40000.0:
            if not (20000.0 <= t < 21500.0 or 30000.0 <= t < 35000.0):
                frames.append((t, counter, 900.0 if 21500.0 <= t < 22500.0 else 200.0))
                counter += 1
            t += 1000.0 / 15
        fps = callfigures.shown_windows_fps(callfigures.new_frame_times(frames), spans)
        self.assertEqual(sorted(fps)[:2], [0.0, 7.0])
        self.assertGreaterEqual(min(sorted(fps)[2:]), 14.0)
        self.assertEqual(len(fps), 14 + 4)  # whole windows of the two runs shown
        # Audio 300 ms late but for a 5-s span at 450 ms; what plays
        # outside the cap's span does not count.
        pairs = [(float(t), 450.0 if 25000 <= t < 30000 else 300.0, 0.0) for t in range(5000, 45000, 500)]
        got = callfigures.under_cap_figures(frames, pairs, spans)
        self.assertEqual(got["audio_latency_worst_ms"], 450.0)
        self.assertEqual(got["lowest_1s_fps"], 0.0)
        self.assertEqual(got["video_latency_p95_ms"], 900.0)
        summary = {"participants": {"p1": {"connected": True, "video": {}, "audio": {},
                                           "under_cap": {"streams": {"p2": got}}}}}
        goals = {"cap_audio_latency_ms": 400.0, "cap_video_latency_ms": 600.0, "cap_window_fps": 10.0}
        self.assertEqual(callfigures.check_goals(summary, goals), [
            "p1: p2's audio latency 450 ms under the cap, goal under 400",
            "p1: p2's video latency p95 900 ms under the cap, goal under 600",
            "p1: p2's video at 0 frames/s in a 1-s window under the cap, goal at least 10"])
        self.assertEqual(callfigures.check_goals(summary, {}), [])


class CappedSpans(unittest.TestCase):
    def test_a_link_that_drops_counts_from_the_drop_to_its_return(self):
        cases = [
            # 3 -> 0.5 -> 3 Mbit/s: the 3 Mbit/s is the link's width.
            ("drop and back", [(0.0, 0, 3000.0), (20000.0, 3000.0, 500.0), (40000.0, 500.0, 3000.0)],
             [(25000.0, 40000.0)]),
            ("drop then lifted", [(0.0, 0, 3000.0), (20000.0, 3000.0, 500.0), (40000.0, 500.0, 0)],
             [(25000.0, 40000.0)]),
            ("cap from the start", [(0.0, 0, 500.0)], [(5000.0, 60000.0)]),
            # A raise is still a cap, and so is the narrower level before it.
            ("raised", [(0.0, 0, 500.0), (30000.0, 500.0, 1000.0)], [(5000.0, 30000.0), (35000.0, 60000.0)]),
            ("two drops", [(0.0, 0, 3000.0), (10000.0, 3000.0, 1000.0), (30000.0, 1000.0, 500.0)],
             [(15000.0, 30000.0), (35000.0, 60000.0)]),
        ]
        for name, changes, spans in cases:
            with self.subTest(name):
                self.assertEqual(callfigures.capped_spans(changes, 60000.0), spans)


class VideoTheRelayHeld(unittest.TestCase):
    def test_a_stream_the_relay_held_is_no_freeze_and_no_low_frame_rate(self):
        # 15 frames/s over 20 s; the relay holds the stream from 8 s to
        # 9.5 s (shorter than a stream taken off the layout) and from 12 s
        # to 15 s; the first picture after each comes 300 ms after it ends
        # (the key frame asked for).
        off = [(8000.0, 9500.0), (12000.0, 15000.0)]
        frames, t, counter = [], 0.0, 0
        while t < 20000.0:
            if not any(a <= t < b + 300.0 for a, b in off):
                frames.append((t, counter, 200.0))
                counter += 1
            t += 1000.0 / 15
        held = callfigures.video_figures(frames, 0.0, 20000.0, settle_ms=5000.0, off=off)
        plain = callfigures.video_figures(frames, 0.0, 20000.0, settle_ms=5000.0)
        self.assertGreater(plain["longest_freeze_outside_outages_ms"], 3000.0)
        self.assertLess(held["longest_freeze_outside_outages_ms"], 400.0)
        self.assertEqual(held["freezes_over_1s_outside_outages"], 0)
        self.assertLess(plain["fps_after_settle"], 12.0)
        self.assertGreater(held["fps_after_settle"], 13.5)
        self.assertEqual(held["relay_off_ms"], 4500.0)
        spans = [(5000.0, 20000.0)]
        new = callfigures.new_frame_times(frames)
        self.assertEqual(min(callfigures.shown_windows_fps(new, spans)), 0.0)
        self.assertGreaterEqual(min(callfigures.shown_windows_fps(new, spans, off)), 10.0)
        self.assertGreaterEqual(callfigures.under_cap_figures(frames, [], spans, off)["lowest_1s_fps"], 10.0)

    def test_held_spans_from_the_relay_timeline(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "work"))
            write_lines(os.path.join(folder, "work", "service.log"), [
                {"kind": "relay.video_held", "mono": 100.0, "receiver": 128, "sender": 64, "held": True},
                {"kind": "relay.video_held", "mono": 101.0, "receiver": 128, "sender": 64, "held": True},
                {"kind": "relay.video_held", "mono": 103.0, "receiver": 128, "sender": 64, "held": False},
                {"kind": "relay.video_held", "mono": 104.0, "receiver": 64, "sender": 128, "held": False},
                {"kind": "relay.video_held", "mono": 105.0, "receiver": 128, "sender": 64, "held": True},
                {"kind": "relay.video_held", "mono": 106.0, "receiver": 999, "sender": 64, "held": True},
                {"kind": "relay.tmmbr", "mono": 107.0, "pid": 64}])
            pids = {"p1": 64, "p2": 128}
            self.assertEqual(callfigures.relay_off_spans(folder, pids, 110000.0),
                             {("p2", "p1"): [(100000.0, 103000.0), (105000.0, 110000.0)]})
            self.assertEqual(callfigures.relay_off_spans(folder, pids)[("p2", "p1")][1], (105000.0, 106000.0))
            self.assertEqual(callfigures.relay_off_spans(os.path.join(folder, "none"), pids), {})

    def test_a_stream_the_receivers_layout_took_off_is_not_shown(self):
        # p2's layout asks for p1's video, takes it off from 100 s to 104 s
        # (one large picture, another's) and again from 108 s; the relay
        # holds it from 103 s to 106 s: the spans join where they meet.
        # A request of a sender never turned off leaves nothing.
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "work"))
            write_lines(os.path.join(folder, "work", "service.log"), [
                {"kind": "relay.video_request", "mono": 99.0, "receiver": 128, "sender": 64, "enabled": True},
                {"kind": "relay.video_request", "mono": 99.0, "receiver": 64, "sender": 128, "enabled": True},
                {"kind": "relay.video_request", "mono": 100.0, "receiver": 128, "sender": 64, "enabled": False},
                {"kind": "relay.video_held", "mono": 103.0, "receiver": 128, "sender": 64, "held": True},
                {"kind": "relay.video_request", "mono": 104.0, "receiver": 128, "sender": 64, "enabled": True},
                {"kind": "relay.video_held", "mono": 106.0, "receiver": 128, "sender": 64, "held": False},
                {"kind": "relay.video_request", "mono": 108.0, "receiver": 128, "sender": 64, "enabled": False}])
            self.assertEqual(callfigures.relay_off_spans(folder, {"p1": 64, "p2": 128}, 110000.0),
                             {("p2", "p1"): [(100000.0, 106000.0), (108000.0, 110000.0)]})


class OutageGoals(unittest.TestCase):
    def test_the_picture_current_and_the_send_burst_after_an_outage(self):
        # (current after, video back after, burst ratio): what fails.
        cases = [
            ((0.3, 0.2, 1.5), []),
            ((4.44, 0.2, 1.5), ["late (over 300 ms) for 4.44 s"]),
            ((None, 0.2, 1.5), ["for the rest of the call"]),
            # Video that never came back is the steady-return check's.
            ((None, None, 1.5), []),
            ((0.3, 0.2, 2.4), ["2.40 times"]),
            ((0.3, 0.2, None), []),
        ]
        for (current, back, ratio), expected in cases:
            with self.subTest(current=current, back=back, ratio=ratio):
                outage = {"at_s": 10.0, "end_s": 13.0, "video_current_s": {"p2": current},
                          "video_return_s": {"p2": back}, "send_burst_ratio": ratio}
                summary = {"participants": {"p1": {"connected": True, "outages": [outage]}}}
                got = callfigures.check_goals(summary, {"current_s": 1.5, "burst_ratio": 2.0})
                self.assertEqual(len(got), len(expected), got)
                for line, part in zip(got, expected):
                    self.assertIn(part, line)
                # Without the goals (the sanitizer builds' calls) nothing is held.
                self.assertEqual(callfigures.check_goals(summary, {}), [])


class StepPoints(unittest.TestCase):
    def test_a_value_covers_only_its_own_second(self):
        # No sample for 11 s and 12 s (the counters reset as the loss began):
        # the 100 % of 13 s is drawn from 12 s, not back to 10 s; the first
        # value from 8 s.
        times, values = callfigures.step_points([(9.0, 0.0), (10.0, 0.0), (13.0, 1.0), (14.0, 1.0)])
        self.assertEqual(times, [8.0, 9.0, 10.0, 12.0, 13.0, 14.0])
        self.assertEqual([values[i] for i in (1, 2, 4, 5)], [0.0, 0.0, 1.0, 1.0])
        self.assertTrue(math.isnan(values[0]) and math.isnan(values[3]))
        self.assertEqual(callfigures.step_points([]), ([], []))


class SteadyAfter(unittest.TestCase):
    def test_cases(self):
        every = lambda a, b: [a + 33.0 * i for i in range(int((b - a) / 33.0) + 1)]  # noqa: E731
        cases = [
            # (frames, end of call, video steady from)
            ("steady at once", every(13100, 20000), 20000, 13100),
            ("a first picture, then a stall", [13200] + every(14700, 20000), 20000, 14700),
            ("stalls to the end", [13200, 14000, 15000, 16000], 20000, None),
            ("steady up to the end of the call", every(19000, 20000), 20000, 19000),
        ]
        for name, frames, end, want in cases:
            with self.subTest(name):
                got = callfigures.steady_after(frames, 13000, end)
                self.assertEqual(got, want)


class AfterOutage(unittest.TestCase):
    def test_current_picture(self):
        def frames(latencies, start=13100.0, step=33.0):
            return [(start + step * i, i, lat) for i, lat in enumerate(latencies)]
        cases = [
            # (frames, picture current from)
            ("current at once", frames([200] * 60), 13100.0),
            ("stale replay drains first", frames([900, 700, 500, 350, 290] + [250] * 60), 13100.0 + 4 * 33.0),
            ("a late frame within the hold restarts it", frames([250] * 10 + [400] + [250] * 60), 13100.0 + 11 * 33.0),
            ("never current", frames([400] * 60), None),
            ("frames without a latency are not judged", [(13100.0, 1, None)] + frames([100] * 40, 13133.0), 13133.0),
        ]
        for name, given, want in cases:
            with self.subTest(name):
                self.assertEqual(callfigures.current_after(given, 13000.0, 20000.0), want)

    def test_replay_rate_and_send_burst(self):
        steady = [13000.0 + 33.4 * i for i in range(90)]
        replay = [13000.0 + 20.0 * i for i in range(50)] + [14000.0 + 33.4 * i for i in range(60)]
        self.assertEqual(callfigures.peak_rate(steady, 13000.0, 3000.0), 30.0)
        self.assertEqual(callfigures.peak_rate(replay, 13000.0, 3000.0), 50.0)
        self.assertEqual(callfigures.peak_rate([], 13000.0, 3000.0), 0.0)
        series = [(float(t), 300.0) for t in range(1, 11)] + [(11.0, 0.0), (12.0, 0.0), (13.0, 0.0), (14.0, 900.0),
                                                              (15.0, 450.0), (16.0, 300.0), (20.0, 5000.0)]
        self.assertEqual(callfigures.send_burst(series, 10.0, 13.0), (300.0, 900.0, 3.0))
        self.assertEqual(callfigures.send_burst([], 10.0, 13.0), (None, None, None))


class ScenarioFigures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="callfigures-")
        make_scenario(cls.folder)
        cls.summary = callfigures.scenario_summary(cls.folder)
        cls.p1 = cls.summary["participants"]["p1"]
        cls.p2 = cls.summary["participants"]["p2"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_video_freezes_count_only_new_pictures(self):
        v = self.p1["video"]["p2"]
        # The outage: from the last frame before 25 s to the first at 27.5 s.
        self.assertAlmostEqual(v["longest_freeze_ms"], 2533, delta=1)
        self.assertEqual(v["freezes_over_500ms"], 2)
        self.assertEqual(v["freezes_over_1s_after_settle"], 2)
        self.assertAlmostEqual(v["latency_ms"]["p95"], 40, delta=0.5)
        self.assertAlmostEqual(v["fps_after_settle"], 30 * (1 - 2.5 / 26.8), delta=0.3)
        clean = self.p2["video"]["p1"]
        self.assertLess(clean["longest_freeze_ms"], 40)
        self.assertEqual(clean["freezes_over_500ms"], 0)
        self.assertEqual(self.p1["outages"][0]["video_return_s"], {"p2": 0.5})
        self.assertEqual(self.p1["outages"][0]["video_steady_s"], {"p2": 0.5})
        # Outside the outage and the 2 s given to recover from it, only the
        # frozen picture is left.
        self.assertAlmostEqual(v["longest_freeze_outside_outages_ms"], 1533, delta=1)
        self.assertEqual(v["freezes_over_1s_outside_outages"], 1)

    def test_audio_gap_glitch_and_mute(self):
        a = self.p1["audio"]["p2"]
        # From 1.2 s (both connected + 1 s) to 29.7 s, without the outage
        # and the 2 s after it; not clean: the hole and the glitch (3-4
        # windows).
        counted = (29.7 - 1.2 - 4.0) * 100
        self.assertAlmostEqual(a["windows"], counted, delta=2)
        self.assertAlmostEqual(a["concealment_share"], (25 + 3.5) / counted, delta=2.5 / counted)
        self.assertAlmostEqual(a["longest_gap_ms"], 250, delta=10)
        self.assertAlmostEqual(a["tone_hz"], 660, delta=0.5)
        # Per 5 s: the hole in the span from 10 s, the glitch in the next.
        spans = dict(a["by_span"])
        self.assertAlmostEqual(spans.pop(10.0), 25 / 500.0, delta=1.5 / 500)
        self.assertAlmostEqual(spans.pop(15.0), 3.5 / 500.0, delta=1.5 / 500)
        self.assertEqual(set(spans.values()), {0.0})
        # p1's mute and 300 ms after each change are not judged, nor is the
        # outage: nothing is left.
        b = self.p2["audio"]["p1"]
        self.assertEqual(b["concealment_share"], 0)
        self.assertLess(b["windows"], counted - 100)
        self.assertAlmostEqual(self.p2["outages"][0]["audio_return_s"]["p1"], 0.3, delta=0.011)

    def test_network_and_cap_adaptation(self):
        net = self.p1["network"]
        self.assertEqual(net["send_offered_kbps"][0], [-0.0, 1500])
        self.assertIn([15.0, 400.0], net["send_kbps"])
        self.assertIn([11.0, 500.0], net["send_kbps"])
        self.assertIn([11.0, 0.1], net["loss_up"])
        self.assertEqual(net["receive_kbps"][3], [3.0, 800.0])
        self.assertEqual(net["loss_down"], [])
        self.assertEqual(net["stats_video_tx_kbps"][0], [2.0, 900.0])
        drop, end = self.p1["adaptation"]
        self.assertEqual((drop["kind"], drop["direction"], drop["series"], drop["under_cap_s"]),
                         ("drop", "up", "offered", 3.0))
        self.assertEqual((end["kind"], end["baseline_kbps"], end["recovered_s"]), ("end", 1500.0, 2.0))
        self.assertEqual(self.p2["adaptation"], [])
        self.assertEqual(self.summary["headline"]["under_cap_s"], 3.0)
        self.assertEqual(self.summary["headline"]["cap_recovery_s"], 2.0)

    def test_logs_resources_and_machine(self):
        self.assertEqual(self.p1["cdr_conceal"], {"10": 7, "20": 1})
        r = self.p1["retransmissions"]
        # Each RTCP line counts its own 2 s: every line of both sessions
        # (type=0 and type=1) adds up, the last one of a session included.
        self.assertEqual((r["retransReq"], r["rtcp_send_nack"], r["rtcp_send_retrans"], r["rtcp_recv_nack"],
                          r["rtcp_recv_retrans"]), (4, 9, 1, 6, 3))
        # Beyond each session's first line (the call's start, before the
        # record has a figure to count from).
        self.assertEqual(r["rtcp_send_retrans_settled"], 1)
        # An RTP call: no FEC counter in its output. p1's log names what a
        # private transport's FEC rebuilt (its latest count per socket).
        self.assertEqual((self.p2["fec_recoveries"], self.p2["fec_note"]), (None, callfigures.FEC_NOTE))
        self.assertEqual(self.p1["fec_recoveries"], 7 + 2)
        self.assertNotIn("fec_note", self.p1)
        res = self.p1["resources"]
        self.assertAlmostEqual(res["cpu_cores"], 0.5)
        g = res["growth"]
        self.assertTrue(g["rss_kib"]["flat"])
        self.assertFalse(g["fds"]["flat"])
        self.assertAlmostEqual(g["log_bytes"]["per_min"], 2 << 20, delta=2000)
        self.assertFalse(g["log_bytes"]["flat"])
        # Only the rises count: the ended thread's figures leave no dent.
        self.assertEqual(res["cpu_wait_share"], 0.6)
        self.assertAlmostEqual(res["cpu_wait_cores"], 0.6, delta=0.05)
        self.assertEqual(self.summary["machine"], {"busy_cores_mean": round(61 / 30.0, 3), "busy_cores_max": 3.0,
                                                   "cores": 8, "hosts_wait_share_median": 0.6,
                                                   "hosts_wait_share_worst": 0.6, "hosts_starved": True})
        self.assertIn("STARVED", callfigures.table(self.summary)[0])
        # No log and no proc samples of p2: nulls, and the timeline has no
        # usage lines either.
        self.assertEqual(self.p2["retransmissions"]["rtcp_send_nack"], None)
        self.assertEqual(self.p2["resources"]["rss_kib_end"], None)

    def test_host_statistics_and_their_check(self):
        events = [{"ev": "stats", "mono_ms": 1000.0 * k,
                   "stats": {"rtt": 60 + k, "rxJitter": 2 * k, "txJitter": 1, "rxLost": 5, "txLost": 0}}
                  for k in range(10)]
        figures = callfigures.host_statistics(events, 0.0, 9000.0)
        # Records from 3 s on: the medians of 3..9.
        self.assertEqual(figures, {"rtt_ms": 66, "rx_jitter_ms": 12, "tx_jitter_ms": 1, "rx_lost": 5, "tx_lost": 0})
        self.assertEqual(callfigures.host_statistics(events, None, None), {})
        self.assertEqual(callfigures.scenario_jitter_ms([{"params": {"jitter_ms": 30.0}}, {"params": {}}]), 30.0)
        summary = {"jitter_ms": 30.0,
                   "participants": {"p1": {"host_statistics": {"rx_jitter_ms": 12, "tx_jitter_ms": 9}},
                                    "p2": {"host_statistics": {"rx_jitter_ms": 2, "tx_jitter_ms": 6}},
                                    "p3": {"host_statistics": {"rx_jitter_ms": 7, "tx_jitter_ms": 0}},
                                    "p4": {"host_statistics": {}}}}
        self.assertEqual(callfigures.check_statistics(summary), [
            "p2: reported a receive jitter of 2 ms under +-30 ms of random delay, expected >= 5",
            "p3: reported a send jitter of 0 ms under +-30 ms of random delay, expected >= 5",
            "p4: reported a receive jitter of None ms under +-30 ms of random delay, expected >= 5",
            "p4: reported a send jitter of None ms under +-30 ms of random delay, expected >= 5"])
        summary["jitter_ms"] = 0
        self.assertEqual(callfigures.check_statistics(summary), [])
        summary["participants"]["p1"]["retransmissions"] = {"retransReq": 0, "rtcp_send_retrans": 505}
        summary["participants"]["p2"]["retransmissions"] = {"retransReq": 40, "rtcp_send_retrans": 505}
        self.assertEqual(callfigures.check_statistics(summary), [
            "p1: the call record counts 0 retransmission requests while RTCP sent 505"])
        # A burst at the call's start alone (a capped link's first key
        # frames, three-party CI call: 195, then none) is not in the record.
        summary["participants"]["p1"]["retransmissions"]["rtcp_send_retrans_settled"] = 0
        self.assertEqual(callfigures.check_statistics(summary), [])
        summary["participants"]["p1"]["retransmissions"]["rtcp_send_retrans_settled"] = 30
        self.assertEqual(callfigures.check_statistics(summary), [
            "p1: the call record counts 0 retransmission requests while RTCP sent 30"])
        # The record follows one received stream: with two, the requests may
        # all have been the other's.
        summary["participants"]["p1"]["video"] = {"p2": {}, "p3": {}}
        self.assertEqual(callfigures.check_statistics(summary), [])

    def test_lip_sync(self):
        # From 3.2 s (settled) to the outage, and after its recovery (29 s):
        # the marked seconds 4 to 24 but the muted 8, and 29; second 9 reads
        # 50 ms late as the unmute lets the marker in mid-way.
        sync = self.p2["lip_sync"]["p1"]
        self.assertEqual(sync["count"], 21)
        self.assertAlmostEqual(sync["median_ms"], 60, delta=1)
        self.assertAlmostEqual(sync["p95_abs_ms"], 60, delta=5)
        self.assertEqual(sync["video_latency_ms"], 40)
        self.assertEqual(sync["by_span"][0], [0.0, 100.0, 40.0])
        self.assertEqual([t for t, _, _ in sync["by_span"]], [0.0, 5.0, 10.0, 15.0, 20.0, 25.0])
        self.assertTrue(any(line.startswith("  p1 per 5 s (from s: concealment/audio/video latency ms): 0: 0.0%/100/40, "
                                            "5: 0.0%/100/40, 10: 0.0%/100/40") for line in callfigures.table(
            self.summary)))
        self.assertEqual(self.p1["lip_sync"], {})
        self.assertEqual(self.summary["headline"]["worst_lip_sync_ms"], round(sync["median_ms"], 1))
        self.assertTrue(any(line.startswith("  lip sync of p1: offset 60 ms") for line in callfigures.table(
            self.summary)))
        apart = json.loads(json.dumps(self.summary))
        apart["participants"]["p2"]["lip_sync"]["p1"]["median_ms"] = -300.0
        apart["participants"]["p1"]["abnormal_video_delay_events"] = 300
        failures = callfigures.check_impaired(apart)
        for line in ("p1: reported audio and video without a common time base 300 times, expected at most once per "
                     "received stream (1)",
                     "p2: p1's sound -300 ms from its picture (median of 21 s; audio latency 100 ms, video 40 ms), "
                     "bound 200 ms"):
            self.assertIn(line, failures)
        self.assertEqual(len(failures), 4, failures)  # and the freeze and log of test_check_impaired
        # The release bench holds the goal, 45 ms; a sanitizer build 200.
        apart["participants"]["p2"]["lip_sync"]["p1"]["median_ms"] = -60.0
        self.assertEqual([l for l in callfigures.check_call(apart) if "picture" in l], [])
        self.assertEqual([l for l in callfigures.check_call(apart, lip_sync_ms=45.0) if "picture" in l],
                         ["p2: p1's sound -60 ms from its picture (median of 21 s; audio latency 100 ms, video 40 ms), "
                          "bound 45 ms"])

    def test_receive_counts_are_not_the_roads_over_the_private_transport(self):
        # There the media streams count what the transport's resends left
        # missing, not what the road lost.
        with tempfile.TemporaryDirectory() as folder:
            shutil.copytree(self.folder, folder, dirs_exist_ok=True)
            with open(os.path.join(folder, "p1", "sdk-log", "veskSdk.log"), "a") as f:
                for k in range(16):
                    f.write("x [KZSRV] - mediaStatisitcs receive at=%d audio lost=3 received=97 video lost=0 "
                            "received=100\n" % at(2.0 * k))
            scenario = os.path.join(folder, "scenario.json")
            with open(scenario) as f:
                info = json.load(f)
            for private, counted in ((False, True), (True, False)):
                with open(scenario, "w") as f:
                    json.dump(dict(info, private=private), f)
                st = callfigures.participant_record(folder, "p1")["statistics_vs_relay"]
                self.assertEqual("rx_lost_every_pct" in st, counted)

    def test_roster_on_leave_and_stream_list_notices(self):
        self.assertEqual(self.p1["roster_leaves"], {"p2": 300.0})
        self.assertEqual(self.p2["roster_leaves"], {})  # p2 left first
        self.assertEqual(self.p1["stream_lists"], {"notices": 1, "repeats": 0, "reordered": 0})
        self.assertEqual(callfigures.check_call(self.summary), [])
        a, b = {"source": "a", "name": "A"}, {"source": "b", "name": "B"}
        cases = (  # (p1's roster leave, its stream lists, failures)
            (None, [[a, b], [a, b, {"source": "c"}]], ["p1: p2's leaving did not reach its roster within 1000 ms"]),
            # A layout that swaps its tiles: each swap reached the host.
            (300.0, [[a, b], [b, a], [a, b]], ["p1: the stream list came 2 times with only its order changed"]),
            # The SDK passes on only a list the host has not seen.
            (300.0, [[a], [a, b], [a]], []),
            (300.0, [[a], [a, b], [a, b]], ["p1: the stream list came 1 times unchanged (of 3)"]),
        )
        for took, lists, failures in cases:
            summary = json.loads(json.dumps(self.summary))
            p1 = summary["participants"]["p1"]
            p1["roster_leaves"] = {"p2": took}
            p1["stream_lists"] = analysis.stream_list_changes(lists)
            self.assertEqual([l for l in callfigures.check_call(summary) if "roster" in l or "stream list" in l],
                             failures)

    def test_check_impaired(self):
        failures = callfigures.check_impaired(self.summary)
        self.assertEqual(failures, ["p1: p2's video froze for up to 1533 ms after the first 3 s, outside outages "
                                    "(1 freezes over 1 s; bound 1000 ms)",
                                    "p1: the SDK's log grew by 2.10 MB a minute, bound 2.00 MB"])
        strict = callfigures.check_impaired(self.summary, freeze_ms=3000, conceal_share=0.005, recovery_s=0.2)
        self.assertEqual(len(strict), 3, strict)
        self.assertTrue(strict[0].startswith("p1: p2's audio not clean in 1.1 %"), strict)
        self.assertIn("p1: p2's video ran steadily again 0.50 s after the outage ending at 27.0 s (first frame after "
                      "0.50 s, audio after 0.30 s)", strict[2])
        short = json.loads(json.dumps(self.summary))
        short["participants"]["p2"]["call_seconds"] = 12.0
        short["participants"]["p2"]["hung_up"] = False
        self.assertIn("p2: left the call after 12.0 s (no idle state), planned 29.8 s",
                      callfigures.check_impaired(short, freeze_ms=3000))

    def test_requests_per_stream_and_their_bound(self):
        # p1's key-frame requests: the most over 5 s is 3 (0.6 a second);
        # its two redundancy requests fall in one window (0.4). p2's
        # counters have no feedback.
        self.assertEqual(self.p1["requests"], {"redundancy": 0.4, "key_frame": 0.6, "tmmbr": 0.0,
                                               "tmmbr_received": 0.0})
        self.assertEqual(set(self.p2["requests"].values()), {None})
        self.assertTrue(any(line.startswith("  requests per second and stream (most over 5 s): audio redundancy "
                                            "requests 0.40, key-frame requests 0.60") for line in
                            callfigures.table(self.summary)))
        # A client that asks for redundancy with every audio packet of
        # two streams (100 a second) for 5 s of a 30 s call, and a relay
        # that sends one TMMBR every 250 ms: both fail; a shorter call is
        # judged over what it has.
        samples = [(1000.0 * t, {"feedback": {"arr": 100 * min(max(t - 10, 0), 5), "tmmbr_sent": 4 * t}})
                   for t in range(31)]
        rates = callfigures.request_rates(samples, 2)
        self.assertEqual((rates["redundancy"], rates["tmmbr_received"], rates["key_frame"]), (50.0, 4.0, 0.0))
        self.assertEqual(callfigures.request_rates(samples[:3], 2)["tmmbr_received"], 4.0)
        self.assertEqual(callfigures.request_rates([], 2)["redundancy"], None)
        summary = {"participants": {"p1": {"connected": True, "requests": rates,
                                           "resources": {"growth": {"log_bytes": {"per_min": 1.9e6}}}}}}
        self.assertEqual(callfigures.check_impaired(summary), [
            "p1: audio redundancy requests at 50.0 per second and stream (the most over 5 s), bound 3",
            "p1: TMMBRs from the relay at 4.0 per second and stream (the most over 5 s), bound 3"])

    def test_json(self):
        json.dumps(self.summary, allow_nan=False)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(callfigures.main([self.folder, "--json"]), 0)
        lines = [json.loads(line) for line in out.getvalue().splitlines()]
        self.assertEqual([line.get("name") for line in lines], ["p1", "p2", "cap-and-outage"])

    @unittest.skipUnless(HAVE_MATPLOTLIB, "no matplotlib (Debian: python3-matplotlib)")
    def test_plot(self):
        path = os.path.join(self.folder, "plot.png")
        callfigures.plot(self.folder, path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class StatisticsAgainstRelay(unittest.TestCase):
    """The host's own statistics against what the relay counted and did."""

    @staticmethod
    def counters(s, video_out_bytes, down):
        # Per second: 50 audio packets of 100 bytes and 40 video packets of
        # 1000 bytes each way (51.2 and 329 kbit/s with the 28 header bytes
        # the SDK counts); ``down``: (loss share, delay ms) toward it.
        loss, delay = down
        return {"in": {"audio": [50 * s, 5000 * s], "video": [40 * s, 40000 * s]},
                "out": {"audio": [50 * s, 5000 * s], "video": [40 * s, video_out_bytes * s]},
                "impairment": {"up": None, "down": {"offered": 100 * s, "lost_random": int(100 * loss) * s,
                                                    "delivered": 100 * s - int(100 * loss) * s,
                                                    "delay_ms_sum": (100 - int(100 * loss)) * s * delay}}}

    def stats(self, video_rx, rtt, rx_lost):
        people = {"audioTx": [{"actBw": 50}], "audioRx": [{"actBw": 50}],
                  "videoTx": [{"actBw": 321, "frameRate": 29}], "videoRx": [{"actBw": video_rx, "frameRate": 20}]}
        return [{"ev": "stats", "mono_ms": 2000.0 * k,
                 "stats": {"people": people, "rtt": rtt, "rxLost": rx_lost, "txLost": 5}} for k in range(11)]

    def test_received_frame_rate_is_judged_against_the_pictures_of_the_same_records(self):
        own = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]
        other = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]
        cases = (  # (pictures drawn at 30 frames/s from 4 s to, what each record reports, shown over the call, failures)
            # Frozen from 10 s on and so reported: 0 in five of the eight
            # records judged, 10.6 frames/s drawn after settling.
            (10000.0, lambda mono: 30 if 4000 < mono <= 10000 else 0, 10.6, []),
            # Drawn to the end, reported as nothing.
            (20000.0, lambda mono: 0, 28.2, ["p1: reported received video at 0.0 frames/s, 30.0 were shown"]),
        )
        for until, reported, after_settle, failures in cases:
            drawn = {"p2": [(4000.0 + i * 1000.0 / 30, i, 100.0) for i in range(1, int((until - 4000.0) * 0.03) + 1)]}
            events = self.stats(321, 120, 0)
            for e in events:
                people = dict(e["stats"]["people"], videoRx=[{"actBw": 321, "frameRate": reported(e["mono_ms"])}])
                e["stats"] = dict(e["stats"], people=people)
            st = callfigures.statistics_against_relay(events, 0.0, 20000.0, own, [other], shown=drawn)
            summary = {"participants": {"p1": {"statistics_vs_relay": st,
                                               "video": {"p2": {"fps_after_settle": after_settle}}}}}
            self.assertEqual([f for f in callfigures.check_statistics(summary) if "frames/s" in f], failures)

    def test_sent_frame_rate_is_judged_against_the_pictures_of_the_same_records(self):
        # Sent at 30 frames/s to 10 s, at 12 after (a rate limit), and so
        # reported; the other drew every picture: 19.6 over the call after
        # settling, 12 in most of the judged records.
        own = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]
        other = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]
        drawn = [t for t in range(4000, 10000, 33)] + [t for t in range(10000, 20000, 83)]
        events = self.stats(321, 120, 0)
        for e in events:
            people = dict(e["stats"]["people"], videoTx=[{"actBw": 321, "frameRate": 30 if e["mono_ms"] <= 10000
                                                         else 12}])
            e["stats"] = dict(e["stats"], people=people)
        for there, failures in ((None, ["p1: reported sent video at 12.0 frames/s, 19.6 were shown"]),
                                ({"p2": [(float(t), 0, 100.0) for t in drawn]}, [])):
            st = callfigures.statistics_against_relay(events, 0.0, 20000.0, own, [other], shown_there=there)
            summary = {"participants": {"p1": {"statistics_vs_relay": st},
                                        "p2": {"video": {"p1": {"fps_after_settle": 19.6}}}}}
            self.assertEqual([f for f in callfigures.check_statistics(summary) if "sent video" in f], failures)

    def test_private_send_figures_lie_between_the_uplink_hop_and_the_road(self):
        # Over the private transport the relay answers a sender's video with
        # its uplink hop's figures, its receivers answer its audio over the
        # whole road: the host's means lie between the two, not beyond.
        def both_ways(s):
            c = self.counters(s, 40000, (0.05, 60.0))
            c["impairment"]["up"] = dict(c["impairment"]["down"])
            return c
        own = [(1000.0 * s, both_ways(s)) for s in range(21)]
        other = [(1000.0 * s, both_ways(s)) for s in range(21)]
        st = callfigures.statistics_against_relay(self.stats(321, 125, 5), 0.0, 20000.0, own, [other], private=True)
        self.assertEqual((st["tx_lost_hop_pct"], st["rtt_hop_ms"]), (5.0, 120.0))
        self.assertEqual((st["tx_lost_pct"][1], st["rtt_ms"][1]), (10.0, 240.0))
        self.assertNotIn("tx_lost_hop_pct", callfigures.statistics_against_relay(
            self.stats(321, 125, 5), 0.0, 20000.0, own, [other]))
        cases = [  # (send loss %, round trip ms, over the private transport, failures)
            (7.5, 180, True, []),
            (4.0, 125, True, []),
            (1.0, 180, True, ["p1: reported a send loss of 1.0 % where the relay lost 10.0 % (5.0 % on its uplink)"]),
            (14.0, 180, True, ["p1: reported a send loss of 14.0 % where the relay lost 10.0 % (5.0 % on its uplink)"]),
            (7.5, 60, True, ["p1: reported a round trip of 60 ms where the relay held the road 240 ms "
                             "(120 ms its uplink hop)"]),
            (6.0, 180, True, []),
            (6.0, 180, False, ["p1: reported a send loss of 6.0 % where the relay lost 10.0 %",
                               "p1: reported a round trip of 180 ms where the relay held the road 240 ms"]),
        ]
        for loss, rtt, private, failures in cases:
            with self.subTest(loss=loss, rtt=rtt, private=private):
                figures = {"records": 8, "tx_lost_pct": [loss, 10.0], "rtt_ms": [rtt, 240.0]}
                if private:
                    figures.update(tx_lost_hop_pct=5.0, rtt_hop_ms=120.0)
                summary = {"participants": {"p1": {"statistics_vs_relay": figures}}}
                self.assertEqual([f for f in callfigures.check_statistics(summary)
                                  if "send loss" in f or "round trip" in f], failures)

    def test_figures_and_their_checks(self):
        own = [(1000.0 * s, self.counters(s, 40000, (0.05, 60.0))) for s in range(21)]
        other = [(1000.0 * s, self.counters(s, 40000, (0.05, 60.0))) for s in range(21)]
        st = callfigures.statistics_against_relay(self.stats(321, 125, 5), 0.0, 20000.0, own, [other])
        self.assertEqual(st["records"], 8)  # those that begin after the settling time
        self.assertEqual(st["send"], {"audio": [51.2, 51.2], "video": [328.7, 329.0]})
        self.assertEqual(st["receive"]["video"], [328.7, 329.0])
        self.assertEqual(st["rx_lost_pct"], [5.0, 5.0])
        self.assertEqual(st["tx_lost_pct"], [5.0, 5.0])
        self.assertEqual(st["rtt_ms"], [125, 120.0])  # the other's downlink and its own
        self.assertEqual(st["rtt_max_ms"], 125)
        # On that delayed road a record of 0 measured nothing: passed over,
        # and a host that only ever says 0 has no round trip at all.
        gaps = self.stats(321, 125, 5)
        for e in gaps[3:7]:
            e["stats"] = dict(e["stats"], rtt=0)
        self.assertEqual(callfigures.statistics_against_relay(gaps, 0.0, 20000.0, own, [other])["rtt_ms"], [125, 120.0])
        silent = callfigures.statistics_against_relay(self.stats(321, 0, 5), 0.0, 20000.0, own, [other])
        self.assertEqual(silent["rtt_ms"], [None, 120.0])
        self.assertEqual((st["rx_fps"], st["tx_fps"]), (20.0, 29.0))
        # An outage over most of the call leaves too few records to judge.
        self.assertIsNone(callfigures.statistics_against_relay(self.stats(321, 125, 5), 0.0, 20000.0, own, [other],
                                                               excluded=[(5000.0, 17000.0)]))
        self.assertIsNone(callfigures.statistics_against_relay([], 0.0, 20000.0, own, [other]))

        wrong = callfigures.statistics_against_relay(self.stats(2200, 40, 0), 0.0, 20000.0, own, [other])
        shown = {"fps_after_settle": 29.0}
        summary = {"participants": {
            "p1": {"statistics_vs_relay": wrong, "video": {"p2": shown},
                   "rate_alarm": {"alarms": [[7, 1000, 1300]], "relay_peak_kbps": 330.0, "relay_second_kbps": 450.0,
                                  "announced_kbps": 1000}},
            "p2": {"statistics_vs_relay": st, "video": {"p1": shown},
                   "rate_alarm": {"alarms": [], "relay_peak_kbps": 1600.0, "announced_kbps": 1000}}}}
        self.assertEqual(callfigures.check_statistics(summary), [
            "p1: reported a video receive rate of 2253 kbit/s, the relay measured 329",
            "p1: reported a receive loss of 0.0 % where the relay lost 5.0 %",
            "p1: reported a round trip of 40 ms where the relay held the road 120 ms",
            "p1: reported received video at 20.0 frames/s, 29.0 were shown",
            "p1: alarmed its video 7 at 1300 kbit/s above its 1000 kbit/s, the relay saw at most 450.0 in a second",
            "p2: reported received video at 20.0 frames/s, 29.0 were shown",
            "p2: sent video at 1600 kbit/s for 3 s, its rate 1000 kbit/s, and raised no alarm"])
        # Over the private transport the relay has no video rate of its own:
        # an alarm there is not judged.
        private = {"participants": {"p1": {"rate_alarm": {"alarms": [[7, 165, 228]], "relay_peak_kbps": None,
                                                          "relay_second_kbps": None, "announced_kbps": 165}}}}
        self.assertEqual(callfigures.check_statistics(private), [])
        # On a road the relay does not delay, the hosts' own handling is all
        # a round trip holds: a busy machine's tens of ms pass, a unit fault
        # does not.
        for host, lines in ((37, []), (1000, ["p1: reported a round trip of 1000 ms where the relay held the road 0 ms"])):
            undelayed = {"participants": {"p1": {"statistics_vs_relay": {"rtt_ms": [host, 0.0]}}}}
            self.assertEqual(callfigures.check_statistics(undelayed), lines)
        # Each record, not only the lower quartile: a stalled host's second
        # passes, a report seconds old does not.
        for highest, lines in ((1100, []), (6162, ["p1: reported a round trip of 6162 ms in a record where the relay "
                                                  "held the road 101 ms"])):
            one = {"jitter_ms": 30.0,
                   "participants": {"p1": {"statistics_vs_relay": {"rtt_ms": [101, 101.0], "rtt_max_ms": highest}}}}
            self.assertEqual([l for l in callfigures.check_statistics(one) if "round trip" in l], lines)
        # Under +-30 ms of random delay the lower quartile of a few records
        # lies under the road's mean hold by up to 1.2 spreads, besides the
        # margin; a host that reports under half the road still fails.
        for host, lines in ((79, []), (56, []),
                            (44, ["p1: reported a round trip of 44 ms where the relay held the road 101 ms"])):
            jittery = {"jitter_ms": 30.0, "participants": {"p1": {"statistics_vs_relay": {"rtt_ms": [host, 101.0]}}}}
            self.assertEqual([l for l in callfigures.check_statistics(jittery) if "round trip" in l], lines)
        # Behind a rate cap the queue's drops are the probes': loss is not
        # judged, nor the sent frame rate against what the others show (the
        # queue drops whole pictures); with an outage in the call, neither
        # are the frame rates.
        fewer = {"rate_capped": True, "participants": {
            "p1": {"statistics_vs_relay": {"tx_fps": 15.0, "rx_fps": 6.0}, "video": {"p2": {"fps_after_settle": 12.0}}},
            "p2": {"statistics_vs_relay": {"tx_fps": 12.0}, "video": {"p1": {"fps_after_settle": 7.5}}}}}
        self.assertEqual(callfigures.check_statistics(fewer), ["p1: reported received video at 6.0 frames/s, 12.0 were shown"])
        summary["rate_capped"] = True
        summary["outages"] = 1
        judged = callfigures.check_statistics(summary)
        self.assertEqual([line for line in judged if "loss" in line or "frames/s" in line], [])

    def test_receive_loss_is_judged_over_every_period_and_the_records_within_their_sample(self):
        # A 10 % road, 100 datagrams a second toward the host: the records
        # sample half a second each, 8 of them judged (400 packets).
        own = [(1000.0 * s, self.counters(s, 40000, (0.10, 0.0))) for s in range(21)]
        other = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]

        def check(records_mean, period_loss):
            # The summaries count 200 packets a period, every 2 s.
            counts = [(2000.0 * k, period_loss * 2, 200 - period_loss * 2) for k in range(11)]
            st = callfigures.statistics_against_relay(self.stats(321, 120, records_mean), 0.0, 20000.0, own, [other],
                                                      counts=counts)
            return st, [l for l in callfigures.check_statistics({"participants": {"p1": {"statistics_vs_relay": st}}})
                        if "receive loss" in l]

        # A truthful host whose records happened to sample less loss: failed
        # on the records' mean alone before.
        st, lines = check(6.5, 10)
        self.assertEqual(st["rx_lost_every_pct"], [10.0, 10.0, 1600])
        self.assertEqual(st["rx_lost_sample_packets"], 400)
        self.assertEqual(lines, [])
        # Under-reporting by 5 points fails, in its records or in its counts.
        self.assertEqual(check(5.0, 10)[1], ["p1: reported a receive loss of 5.0 % where the relay lost 10.0 % "
                                             "(bound 4.5 points for the 400 packets its records sampled)"])
        self.assertEqual(check(10.0, 5)[1], ["p1: counted a receive loss of 5.0 % over every period (1600 packets) "
                                             "where the relay lost 10.0 %"])
        # A call too short to judge its records still has its counts judged
        # (a host counting loss on a road that lost nothing).
        short = [(1000.0 * s, self.counters(s, 40000, (0.0, 0.0))) for s in range(21)]
        st = callfigures.statistics_against_relay(self.stats(321, 120, 0)[:6], 0.0, 10000.0, short, [other],
                                                  counts=[(2000.0 * k, 20, 180) for k in range(6)])
        self.assertEqual((st["records"], st["rx_lost_every_pct"]), (3, [10.0, 0.0, 600]))
        self.assertEqual([l for l in callfigures.check_statistics({"participants": {"p1": {"statistics_vs_relay": st}}})
                          if "loss" in l], ["p1: counted a receive loss of 10.0 % over every period (600 packets) "
                                            "where the relay lost 0.0 %"])
        # Without the counts (an older host), the records alone within 3 points.
        st = callfigures.statistics_against_relay(self.stats(321, 120, 6.5), 0.0, 20000.0, own, [other])
        self.assertNotIn("rx_lost_every_pct", st)
        self.assertEqual([l for l in callfigures.check_statistics({"participants": {"p1": {"statistics_vs_relay": st}}})
                          if "receive loss" in l], ["p1: reported a receive loss of 6.5 % where the relay lost 10.0 %"])

    def test_receive_counts_from_the_log(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "sdk-log"))
            with open(os.path.join(folder, "sdk-log", "veskSdk.log"), "w") as f:
                f.write("12-16 11:51:54.073 [I] 1 [KZSRV] - mediaStatisitcs receive at=35572893 audio lost=7 "
                        "received=92 video lost=3 received=60\n"
                        "12-16 11:51:54.073 [I] 1 [KZSRV] - mediaStatisitcs r_totalNums = 1 recv recvLost = 7\n")
            self.assertEqual(callfigures.receive_counts(folder), [(35572893.0, 10, 152)])
            self.assertEqual(callfigures.receive_counts(os.path.join(folder, "none")), [])

    def test_alarm_lines_and_announced_rates(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "p1", "sdk-log"))
            os.makedirs(os.path.join(folder, "work"))
            with open(os.path.join(folder, "p1", "sdk-log", "veskSdk.log"), "w") as f:
                f.write("12-15 10:03:53.563 [W] 1 [KZPLAT] - report event name=ALARM_VIDEO_TX_RTP_EXCEED_BW, "
                        "details=204203:1332kbps:1700kbps\n")
            write_lines(os.path.join(folder, "work", "service.log"), [
                {"kind": "control.message", "name": "stream_assignment", "pid": 64,
                 "value": [{"ssrc": 5, "kbps": [800, 300, 232]}]},
                {"kind": "control.message", "name": "stream_assignment", "pid": 128,
                 "value": [{"ssrc": 6, "kbps": [100, 0, 0]}]}])
            self.assertEqual(callfigures.rate_alarms(os.path.join(folder, "p1")), [(204203, 1332, 1700)])
            self.assertEqual(callfigures.announced_video_kbps(folder, 64), 1332)
            self.assertIsNone(callfigures.announced_video_kbps(folder, 192))
        self.assertEqual(callfigures.sustained_peak_kbps([(1, 100), (2, 900), (3, 800), (4, 700), (5, 100)]), 700)
        self.assertIsNone(callfigures.sustained_peak_kbps([(1, 100)]))

    def test_layer_rates_and_alarm_times_from_the_log(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "sdk-log"))
            with open(os.path.join(folder, "sdk-log", "veskSdk.log"), "w") as f:
                # Two chains (people and content); the people chain's second
                # line replaces its first, and a stopped chain counts 0.
                f.write("12-15 10:03:50.000 [I] 1 [ME] - VideoSendProcChain vt0 layer rates at=5000: 7=532800 9=267200\n"
                        "12-15 10:03:50.500 [I] 1 [ME] - VideoSendProcChain vt1 layer rates at=5500: 11=100000\n"
                        "12-15 10:03:52.000 [W] 1 [KZPLAT] - report event name=ALARM_VIDEO_TX_RTP_EXCEED_BW, "
                        "details=7:170kbps:220kbps\n"
                        "12-15 10:03:53.000 [I] 1 [ME] - VideoSendProcChain vt0 layer rates at=8000: 7=170000\n"
                        "12-15 10:03:54.000 [I] 1 [ME] - VideoSendProcChain vt1 layer rates at=9000:\n"
                        "12-15 10:03:54.000 [I] 1 [ME] - PktSendProc set bw=170000\n")
            layers, anchors = callfigures.layer_rates(folder)
            self.assertEqual(layers, [(5000.0, 800.0), (5500.0, 900.0), (8000.0, 270.0), (9000.0, 170.0)])
            # The alarm between two lines of both clocks, 5 s of wall clock
            # apart from the platform's.
            self.assertEqual(callfigures.rate_alarm_times(folder, anchors), [7000.0])
            self.assertEqual(callfigures.rate_alarm_times(folder, []), [])
        self.assertEqual(callfigures.layer_rates(os.path.join(folder, "none")), ([], []))
        # The stamp across a month's end and a leap day.
        self.assertEqual(callfigures._log_stamp_ms("03-01 00:00:00.000 x") - callfigures._log_stamp_ms(
            "02-29 23:59:59.999 x"), 1)
        self.assertIsNone(callfigures._log_stamp_ms("\tset bw: 500,act bw: 325"))

    def test_sending_above_the_layer_rate_wants_an_alarm(self):
        origin = 100000.0
        # The layers' rate: 500 kbit/s, lowered to 170 at 10 s.
        layers = [(origin + 1000.0, 500.0), (origin + 10000.0, 170.0)]

        def relay(*values, first=1.0):
            return [(first + i, float(v)) for i, v in enumerate(values)]

        cases = (
            # (what, relay's seconds from 1 s, alarms at s, stretches left unalarmed)
            ("at the rate", relay(*([480] * 8)), [], []),
            ("above for three seconds", relay(480, 480, 800, 800, 800, 480), [], [[2.0, 5.0, 800.0, 500.0]]),
            ("above for two seconds only", relay(480, 480, 800, 800, 480, 480), [], []),
            ("under 1.5 times the rate", relay(480, 480, 740, 740, 740, 480), [], []),
            ("alarmed within the stretch", relay(480, 480, 800, 800, 800, 480), [4.2], []),
            ("alarmed a moment after it", relay(480, 480, 800, 800, 800, 480), [6.4], []),
            ("alarmed long before it", relay(480, 480, 800, 800, 800, 480), [0.1], [[2.0, 5.0, 800.0, 500.0]]),
            # The encoder still at the old rate after the layers' rate fell:
            # judged against the rate once the higher one is out of reach.
            ("after the rate fell", relay(*([400] * 20)), [], [[12.0, 20.0, 400.0, 170.0]]),
            ("after the rate fell, alarmed", relay(*([400] * 20)), [13.0, 16.0, 19.5], []),
            # Overlapping stretches come as one.
            ("two stretches", relay(480, 800, 800, 800, 480, 480, 480, 480, 900, 900, 900, 900), [],
             [[1.0, 4.0, 800.0, 500.0], [8.0, 12.0, 900.0, 500.0]]),
        )
        for what, video_in, alarm_s, expected in cases:
            with self.subTest(what):
                got = callfigures.unalarmed_above_layer_rate(video_in, layers, [origin + 1000.0 * t for t in alarm_s],
                                                             origin)
                self.assertEqual(got, expected)
        self.assertEqual(callfigures.unalarmed_above_layer_rate(relay(800, 800, 800), [], [], origin), [])
        # Before the log names any rate there is nothing to judge by.
        self.assertEqual(callfigures.unalarmed_above_layer_rate(relay(800, 800, 800, first=-5.0), layers, [], origin),
                         [])

    def test_the_check_judges_by_the_layer_rate_where_the_log_names_it(self):
        def summary(alarm):
            return {"participants": {"p1": {"rate_alarm": dict(
                {"alarms": [], "relay_peak_kbps": 900.0, "relay_second_kbps": 950.0, "announced_kbps": 1000}, **alarm)}}}
        cases = (
            ("sent above the layers' rate unalarmed", {"unalarmed_above_layer_rate": [[11.5, 20.0, 400.0, 170.0]]},
             ["p1: sent video at 400 kbit/s or more from 11.5 to 20.0 s, its layers' rate 170 kbit/s, and raised no "
              "alarm"]),
            ("every stretch above the rate alarmed", {"unalarmed_above_layer_rate": []}, []),
            # Far above the rate announced but within the layers' rate: the
            # layers were raised later (the announced largest was low).
            ("within the layers' rate", {"unalarmed_above_layer_rate": [], "relay_peak_kbps": 1600.0}, []),
            ("no layer rate in the log: the announced one",
             {"unalarmed_above_layer_rate": None, "relay_peak_kbps": 1600.0},
             ["p1: sent video at 1600 kbit/s for 3 s, its rate 1000 kbit/s, and raised no alarm"]),
        )
        for what, alarm, expected in cases:
            with self.subTest(what):
                self.assertEqual(callfigures.check_statistics(summary(alarm)), expected)


class Soak(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="callfigures-soak-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_growth_is_judged_after_the_warm_up(self):
        # 9.5 minutes: memory grows 9 % over the first 2 minutes, then stays;
        # threads grow 10 % in the second half.
        samples = [{"mono_ms": 10000.0 * i, "rss_kib": 100000 + min(i, 12) * 750, "threads": 40 + 4 * (i >= 45),
                    "fds": 50, "log_bytes": 1000 * i} for i in range(58)]
        write_lines(os.path.join(self.folder, "proc.jsonl"), samples)
        got = callfigures.resource_figures(self.folder, [], 0.0, 570000.0, True)["growth"]
        self.assertEqual(got["from_s"], 290.0)
        self.assertEqual((got["rss_kib"]["flat"], got["threads"]["flat"], got["fds"]["flat"]), (True, False, True))

    def test_a_passing_peak_is_not_growth_and_a_rising_floor_is(self):
        # An hour sampled every 10 s. Memory swings by 30 MB while queues
        # fill: once at the very end (the last sample inside the peak) on a
        # steady floor, or every 5 minutes on a floor that rises 15 %.
        def rss(i, rising):
            peak = 30000 if (i >= 352 if not rising else i % 30 < 4) else 0
            return 100000 + (15000 * i // 360 if rising else 0) + peak
        for rising, flat in ((False, True), (True, False)):
            samples = [{"mono_ms": 10000.0 * i, "rss_kib": rss(i, rising), "threads": 40, "fds": 50,
                        "log_bytes": 0} for i in range(361)]
            write_lines(os.path.join(self.folder, "proc.jsonl"), samples)
            got = callfigures.resource_figures(self.folder, [], 0.0, 3600000.0, True)["growth"]["rss_kib"]
            self.assertEqual(got["flat"], flat, (rising, got))

    def test_memory_is_flat_under_a_megabyte_an_hour(self):
        # An hour sampled every 10 s on a floor of 140 MiB that rises 3 MiB
        # (2 %, under a share's 5 %) or 0.5 MiB over the hour.
        for rise_kib, flat in ((3072, False), (512, True)):
            samples = [{"mono_ms": 10000.0 * i, "rss_kib": 143360 + rise_kib * i // 360, "threads": 40, "fds": 50,
                        "log_bytes": 0} for i in range(361)]
            write_lines(os.path.join(self.folder, "proc.jsonl"), samples)
            got = callfigures.resource_figures(self.folder, [], 0.0, 3600000.0, True)["growth"]["rss_kib"]
            self.assertEqual(got["flat"], flat, (rise_kib, got))

    def test_live_heap_and_free_floors_stand_beside_the_resident_one(self):
        # 20 minutes. The resident floor rises 2 MiB while the live heap's
        # stays at 50 MiB: a burst at minute 12 leaves 20 MiB free in the heap.
        samples = [{"mono_ms": 10000.0 * i, "rss_kib": 100000 + (2048 if i >= 72 else 0), "threads": 40,
                    "fds": 50, "log_bytes": 0} for i in range(121)]
        write_lines(os.path.join(self.folder, "proc.jsonl"), samples)
        usage = [{"ev": "usage", "mono_ms": 1000.0 * i, "heap_used_kib": 51200 + (30000 if 720 <= i < 730 else 0),
                  "heap_free_kib": 5120 + (20480 if i >= 730 else 0), "rss_anon_kib": 40960 + 2048 * (i >= 730)}
                 for i in range(1201)]
        got = callfigures.resource_figures(self.folder, usage, 0.0, 1200000.0, True)["growth"]
        self.assertEqual((got["rss_kib"]["from"], got["rss_kib"]["to"]), (100000, 102048))
        self.assertEqual(got["heap_used_kib"], {"from": 51200, "to": 51200})
        self.assertEqual(got["heap_free_kib"], {"from": 5120, "to": 25600})
        line = callfigures._growth_lines(got)[0]
        # 2 MiB in the 15 judged minutes is 8 MiB an hour: growing.
        self.assertIn("resident 97.7 -> 99.7 (+2.0) +8.0 MiB/h GROWING", line)
        self.assertIn("anonymous 40.0 -> 42.0 (+2.0), live heap 50.0 -> 50.0 (+0.0), "
                      "allocator's free 5.0 -> 25.0 (+20.0)", line)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "no matplotlib (Debian: python3-matplotlib)")
    def test_plot_shows_what_the_soak_samples(self):
        make_scenario(self.folder)
        with open(os.path.join(self.folder, "scenario.json")) as f:
            info = json.load(f)
        info["name"] = "soak"
        with open(os.path.join(self.folder, "scenario.json"), "w") as f:
            json.dump(info, f)
        import matplotlib.pyplot as plt
        made = []
        subplots = plt.subplots

        def recording(*args, **kw):
            fig, axes = subplots(*args, **kw)
            made.append(axes)
            return fig, axes
        plt.subplots = recording
        try:
            callfigures.plot(self.folder, os.path.join(self.folder, "plot.png"))
        finally:
            plt.subplots = subplots
        resources = made[0][-1]
        labels = resources.get_legend_handles_labels()[1]
        self.assertIn("p1 memory", labels)
        self.assertIn("p1 log", labels)
        twin = [ax for ax in resources.figure.axes if ax is not resources and ax.bbox.bounds == resources.bbox.bounds]
        self.assertEqual(sorted(twin[0].get_legend_handles_labels()[1]), ["p1 descriptors", "p1 threads"])


class RequestsSent(unittest.TestCase):
    def test_private_calls_read_the_call_record(self):
        cases = [
            ({"rtcp_send_retrans": 40, "retransReq": 38}, 40),   # RTP: RTCP's own count
            ({"rtcp_send_retrans": 0, "retransReq": 175}, 175),  # private: no RTCP requests
            ({"rtcp_send_retrans": None, "retransReq": None}, None),
        ]
        for ret, expected in cases:
            with self.subTest(ret=ret):
                self.assertEqual(callfigures._requests_sent(ret), expected)


class MissingFiles(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="callfigures-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def crashed_call(self):
        make_scenario(self.folder)
        # p2 left nothing behind; no relay or machine samples; p1's WAV is
        # cut mid-header and its timeline's last line mid-object.
        shutil.rmtree(os.path.join(self.folder, "p2"))
        os.makedirs(os.path.join(self.folder, "p2"))
        for name in ("relay.jsonl", "machine.jsonl"):
            os.remove(os.path.join(self.folder, name))
        with open(os.path.join(self.folder, "p1", "speaker.wav"), "r+b") as f:
            f.truncate(20)
        with open(os.path.join(self.folder, "p1", "timeline.jsonl"), "a") as f:
            f.write('{"ev": "frame", "mono')

    def test_crashed_host_and_no_scenario_file(self):
        self.crashed_call()
        summary = callfigures.scenario_summary(self.folder)
        p1, p2 = summary["participants"]["p1"], summary["participants"]["p2"]
        self.assertEqual(p1["audio"], {"p2": None})
        self.assertIn("unreadable WAV", p1["audio_note"])
        self.assertEqual(p1["network"]["send_kbps"], [])
        self.assertEqual(p1["adaptation"][0]["under_cap_s"], None)
        self.assertFalse(p2["connected"])
        self.assertEqual(p2["video"], {"p1": None})
        self.assertEqual(summary["machine"]["busy_cores_mean"], None)
        self.assertIn("p2: did not connect", callfigures.check_impaired(summary))
        # Without scenario.json the parties are the pN folders.
        os.remove(os.path.join(self.folder, "scenario.json"))
        bare = callfigures.scenario_summary(self.folder)
        self.assertEqual(sorted(bare["participants"]), ["p1", "p2"])
        self.assertEqual(bare["participants"]["p1"]["audio"], {"p2": None})
        json.dumps(bare, allow_nan=False)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "no matplotlib (Debian: python3-matplotlib)")
    def test_plot_of_a_crashed_call(self):
        self.crashed_call()
        callfigures.plot(self.folder, os.path.join(self.folder, "plot.png"))
        self.assertGreater(os.path.getsize(os.path.join(self.folder, "plot.png")), 0)

    def test_empty_folder(self):
        summary = callfigures.scenario_summary(self.folder)
        self.assertEqual(summary["participants"], {})
        self.assertEqual(callfigures.participant_record(self.folder, "p1")["connected"], False)


if __name__ == "__main__":
    unittest.main()
