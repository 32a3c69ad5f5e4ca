"""The call analysis on synthetic hosts' outputs: WAVs with known tones and
timelines with known frames give the right figures, and each fault a call
can show gives its own check failure."""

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
import run_call  # noqa: E402

RATE = 48000
CONNECTED = 100000.0  # mono_ms at which both hosts connect


def write_wav(path, signal, start_mono_ms, channels=2, resync=None):
    pcm = (np.clip(signal, -1, 1) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.repeat(pcm, channels).tobytes())
    with open(path + ".json", "w") as f:
        side = {"start_mono_ms": start_mono_ms, "rate": RATE, "channels": channels}
        if resync:
            side["resync"] = resync
        json.dump(side, f)


def tone(hz, db, seconds, silent=()):
    """A sine at ``db`` dBFS; ``silent``: (from_s, to_s) spans set to zero."""
    t = np.arange(int(seconds * RATE)) / RATE
    out = 10 ** (db / 20.0) * np.sin(2 * math.pi * hz * t)
    for a, b in silent:
        out[(t >= a) & (t < b)] = 0
    return out


def marker(hz, db, seconds, start_mono_ms, latency_ms, silent=()):
    """A sender's marker as a receiver plays it, ``latency_ms`` after its
    capture: on for the first 200 ms of every whole second of capture time,
    from a WAV starting at ``start_mono_ms``."""
    t = np.arange(int(seconds * RATE)) / RATE
    captured = start_mono_ms + t * 1000.0 - latency_ms
    out = np.where(captured % 1000 < 200, 10 ** (db / 20.0) * np.sin(2 * math.pi * hz * t), 0.0)
    for a, b in silent:
        out[(t >= a) & (t < b)] = 0
    return out


def sdk_log(folder, abnormal=0, lipsync=None, render_fault=False):
    os.makedirs(os.path.join(folder, "sdk-log"), exist_ok=True)
    with open(os.path.join(folder, "sdk-log", "veskSdk.log"), "w") as f:
        if render_fault:
            f.write("12-15 10:07:41.101 [E] 1 [D3DPsVideoProcessor] - Init, CreatePixelShader hr = 8876086c\n")
        for _ in range(abnormal):
            f.write("12-15 10:07:42.323 [W] 1 [KZPLAT] - report event name=JITTER_ABNORMAL_VIDEO_DELAY, "
                    "details=1338059:1166:1336893\n")
        if lipsync is not None:
            f.write("12-15 10:08:16.087 [I] 1 [KZSRV] - CDR string size=10, str=%s\n"
                    % json.dumps({"media": {"audio": {"lipsync": lipsync,
                                                      "ain": {"atxDelay": 1500, "atxDelayNum": 1000}}}}))


LIPSYNC = {"p500": 0, "p300": 0, "p100": 1, "m0": 4, "n100": 0, "n300": 0, "n500": 0}


def frames(source, fps, seconds, start, first_counter=0, latency=60.0, content=False, counters=None):
    out = []
    for i in range(int(fps * seconds)):
        mono = start + i * 1000.0 / fps
        line = {"ev": "frame", "source": source, "width": 1280, "height": 720, "mono_ms": mono}
        if content:
            line["content"] = True
        else:
            line["counter"] = counters[i] if counters else first_counter + i
            line["capture_ms"] = mono - latency
        out.append(line)
    return out


class SyntheticCall:
    """Two hosts' folders as a good 10 s call leaves them: p1 mutes at 4 s
    and unmutes at 5 s, p2 shares from 3 s to 9 s, p1 stays 5 s longer."""

    def __init__(self, folder):
        self.folder = folder
        self.plan = run_call.plan_call(2, 10, fps=30)
        self.timelines = {}
        for name, other in (("p1", "p2"), ("p2", "p1")):
            end = CONNECTED + self.plan[name]["seconds"] * 1000
            lines = [{"ev": "onLoginStateChanged", "state": 1}, {"ev": "onLoginStateChanged", "state": 0},
                     {"ev": "onCallStateChanged", "state": 2, "mono_ms": CONNECTED - 300},
                     {"ev": "onCallStateChanged", "state": 0, "mono_ms": CONNECTED},
                     {"ev": "onRosterChanged", "num": 2, "mono_ms": CONNECTED + 100}]
            lines += [{"ev": "action", "op": a["op"], "mono_ms": CONNECTED + a["at"] * 1000}
                      for a in self.plan[name]["actions"]]
            lines += frames(other, 30, 9.5, CONNECTED + 300, first_counter=7)
            lines += [{"ev": "usage", "cpu_ms": 400 * k, "rss_kib": 200000 + 10 * k, "threads": 40,
                       "mono_ms": CONNECTED + 1000 * k} for k in range(13)]
            lines += [{"ev": "stats", "rtt": 4 + k % 2, "rxLost": k, "txLost": 0, "mono_ms": CONNECTED + 2000 * k,
                       "people": {"videoRx": [{"actBw": 900, "frameRate": 30}]}} for k in range(5)]
            lines += [{"ev": "onCallStateChanged", "state": 1, "mono_ms": end},
                      {"ev": "exit", "code": 0, "mono_ms": end + 200}]
            self.timelines[name] = lines
        self.timelines["p1"] += frames("content-1", 10, 2, CONNECTED + 6200, content=True)
        self.timelines["p1"].append({"ev": "onRosterChanged", "num": 1, "mono_ms": CONNECTED + 10100})
        # p2 hears p1's 440 Hz tone, muted from 4.1 s to 5.2 s; p1 hears 660 Hz.
        # Each hears the other's marker 100 ms after its capture, 40 ms after
        # the pictures of the same moment (60 ms after theirs).
        self.wavs = {"p2": tone(440, -12, 11.5, silent=[(4.3, 5.3)])
                     + marker(1400, -36, 11.5, CONNECTED - 200, 100, silent=[(4.3, 5.3)]),
                     "p1": tone(660, -12, 9.5) + marker(1568, -36, 9.5, CONNECTED - 200, 100)}
        self.logs = {"p1": {"abnormal": 1, "lipsync": LIPSYNC}, "p2": {"abnormal": 0, "lipsync": LIPSYNC}}
        self.codes = {"p1": 0, "p2": 0}
        self.stderr = {"p1": "", "p2": ""}

    def analyse(self):
        hosts = {}
        for name in ("p1", "p2"):
            folder = os.path.join(self.folder, name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "timeline.jsonl"), "w") as f:
                for i, line in enumerate(sorted(self.timelines[name], key=lambda e: e.get("mono_ms", 0))):
                    line.setdefault("mono_ms", CONNECTED - 1000 + i)
                    line.setdefault("t", line["mono_ms"] - (CONNECTED - 2000))
                    f.write(json.dumps(line) + "\n")
                f.write('{"ev": "usage", "cpu')  # a line cut short as the host died
            # The WAV starts 200 ms before the connection.
            write_wav(os.path.join(folder, "speaker.wav"), self.wavs[name][:], CONNECTED - 200)
            sdk_log(folder, **self.logs[name])
            tones = {o: self.plan[o]["tone"] for o in self.plan if o != name}
            markers = {o: self.plan[o]["marker"] for o in self.plan if o != name}
            hosts[name] = analysis.analyse_host(name, folder, tones, self.codes[name], self.stderr[name], markers)
        return hosts


class AudioTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="call-analysis-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def speaker(self, signal, tones, start=CONNECTED, resync=None):
        path = os.path.join(self.folder, "speaker.wav")
        write_wav(path, signal, start, resync=resync)
        return analysis.analyse_speaker(path, path + ".json", CONNECTED, tones)

    def test_tones_gaps_and_silence(self):
        cases = [
            # name, signal, {party: (hz, dB)}, expected {party: (hz, dB, first_ms, gaps)}
            ("tone", tone(440, -12, 3), {"p1": (440, -12)}, {"p1": (440, -12, 0, [])}),
            ("quiet tone", tone(880, -30, 3), {"p1": (880, -30)}, {"p1": (880, -30, 0, [])}),
            ("gap", tone(660, -12, 4, silent=[(1.0, 2.0)]), {"p2": (660, -12)},
             {"p2": (660, -12, 0, [[1000, 2000]])}),
            ("late start", tone(550, -6, 4, silent=[(0, 0.6)]), {"p1": (550, -6)}, {"p1": (550, -6, 600, [])}),
            ("two tones", tone(440, -12, 3) + tone(660, -18, 3), {"p1": (440, -12), "p3": (660, -18)},
             {"p1": (440, -12, 0, []), "p3": (660, -18, 0, [])}),
            ("silence", np.zeros(3 * RATE), {"p1": (440, -12)}, {"p1": (None, None, None, [])}),
            ("other frequency", tone(500, -12, 3), {"p1": (440, -12)}, {"p1": (None, None, None, [])}),
        ]
        for name, signal, tones, expected in cases:
            with self.subTest(name):
                audio = self.speaker(signal, tones)
                for party, (hz, db, first, gaps) in expected.items():
                    got = audio["tones"][party]
                    self.assertEqual(got["first_heard_ms"], first)
                    self.assertEqual(got["gaps_ms"], gaps)
                    if hz is None:
                        self.assertIsNone(got["frequency_hz"])
                        continue
                    self.assertAlmostEqual(got["frequency_hz"], hz, delta=hz * 0.002)
                    self.assertAlmostEqual(got["level_db"], db, delta=0.5)

    def test_wav_start_is_placed_against_the_connection(self):
        signal = tone(440, -12, 3, silent=[(0, 1.0)])
        # Playing that skipped 300 ms at 0.5 s moves what follows.
        skipped = [{"sample": RATE // 2, "mono_ms": CONNECTED + 800}]
        for start, resync, first in ((CONNECTED - 500, None, 500), (CONNECTED, None, 1000),
                                     (CONNECTED + 300, None, 1300), (CONNECTED, skipped, 1300)):
            with self.subTest(start=start, resync=resync):
                audio = self.speaker(signal, {"p1": (440, -12)}, start, resync)
                self.assertEqual(audio["tones"]["p1"]["first_heard_ms"], first)

    def test_mute_effect(self):
        audio = self.speaker(tone(440, -12, 6, silent=[(2.2, 3.4)]), {"p1": (440, -12)})
        t, windows = audio["tones"]["p1"], audio["_windows"]
        effect = analysis.mute_effect(t, windows, 2000, 3000)
        self.assertEqual((effect["stopped_after_ms"], effect["back_after_ms"], effect["stayed_silent"]),
                         (200, 400, True))
        self.assertIsNone(analysis.mute_effect(t, windows, 4000, 4500)["stopped_after_ms"])


class CallCheckTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="call-analysis-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.call = SyntheticCall(folder)

    def test_a_good_call_passes_with_its_figures(self):
        hosts = self.call.analyse()
        self.assertEqual(analysis.check(hosts, self.call.plan), [])
        p2 = hosts["p2"]
        video = p2["video"]["p1"]
        self.assertEqual((video["frames"], video["distinct_counters"], video["counter_decreases"]), (285, 285, 0))
        self.assertAlmostEqual(video["fps"], 285 / 10.0, places=3)
        self.assertEqual(video["latency_ms"], {"p50": 60.0, "p95": 60.0})
        self.assertEqual(hosts["p1"]["content_frames"], 20)
        self.assertAlmostEqual(p2["cpu_per_s"], 0.4)
        self.assertEqual((p2["rss_kib_10s"], p2["rss_kib_end"], p2["memory_flat"]), (200100, 200110, None))
        self.assertEqual(p2["stats"], {"records": 5, "rtt_ms_avg": 4.4, "rx_lost_max": 4, "tx_lost_max": 0})
        self.assertEqual(p2["audio"]["tones"]["p1"]["gaps_ms"], [[4100, 5100]])
        # Lip sync from 3 s on, the marked seconds 103..109 (p2 misses p1's
        # muted 104): sound 40 ms after the picture.
        for name, other, seconds in (("p2", "p1", 6), ("p1", "p2", 7)):
            sync = hosts[name]["lip_sync"][other]
            self.assertEqual(sync["count"], seconds, name)
            self.assertAlmostEqual(sync["median_ms"], 40, delta=2)
            self.assertAlmostEqual(sync["p95_abs_ms"], 40, delta=2)
            self.assertAlmostEqual(sync["audio_latency_ms"], 100, delta=2)
            self.assertEqual(sync["video_latency_ms"], 60)
        self.assertEqual((hosts["p1"]["abnormal_video_delay_events"], hosts["p1"]["cdr_lipsync"]), (1, LIPSYNC))
        self.assertEqual(hosts["p1"]["cdr_audio_send"], {"delay_ms": 1500, "packets": 1000})
        self.assertEqual(hosts["p1"]["events_logged"], 1)
        figures = analysis.figures(hosts)
        self.assertEqual(set(figures["p1"]), {"cpu_per_s", "rss_kib_10s", "rss_kib_end", "memory_flat", "fps",
                                              "latency_ms"})
        json.dumps(analysis.public(hosts))
        self.assertTrue(analysis.summary_lines(hosts))

    def test_latency_reads_the_low_32_bits_of_the_capture_time(self):
        # A machine up for 60 days: its clock is past 2^32 ms, the picture
        # holds only the low 32 bits of when it was taken.
        start = 60 * 86400 * 1000.0
        lines = frames("p1", 30, 2, start)
        for line in lines:
            line["capture_ms"] %= 1 << 32
        video = analysis.video_streams(lines, start, start + 2000)["p1"]
        self.assertEqual(video["latency_ms"], {"p50": 60.0, "p95": 60.0})

    def test_rates_cover_the_time_the_sender_was_present(self):
        # p1 stays 5 s after p2 left: p2's video over the 10 s they shared,
        # not diluted by p1's 15 s.
        hosts = self.call.analyse()
        self.assertAlmostEqual(hosts["p1"]["video"]["p2"]["fps"], 285 / 15.0, places=3)
        analysis.rates_while_present(hosts, self.call.plan)
        video = hosts["p1"]["video"]["p2"]
        self.assertAlmostEqual(video["fps"], 285 / 10.0, places=3)
        self.assertAlmostEqual(video["counter_fps"], 285 / 10.0, places=3)
        self.assertEqual(video["present_s"], 10.0)
        self.assertAlmostEqual(hosts["p2"]["video"]["p1"]["fps"], 285 / 10.0, places=3)
        self.assertNotIn("_frame_ms", json.dumps(analysis.public(hosts)))

    def test_each_fault_gives_its_failure(self):
        c = CONNECTED

        def drop(name, pred):
            self.call.timelines[name] = [e for e in self.call.timelines[name] if not pred(e)]

        def stuck_counters(call):
            drop("p2", lambda e: e["ev"] == "frame")
            call.timelines["p2"] += frames("p1", 30, 9.5, c + 300, counters=[i // 3 for i in range(285)])

        def backwards(call):
            drop("p2", lambda e: e["ev"] == "frame")
            call.timelines["p2"] += frames("p1", 30, 9.5, c + 300, counters=[i ^ 1 for i in range(285)])

        def late_joiner(call):
            for e in call.timelines["p2"]:
                if e["ev"] == "onCallStateChanged" and e["state"] == 0:
                    e["mono_ms"] = c + 1500
            call.wavs["p1"] = (tone(660, -12, 9, silent=[(0, 2.2)])
                               + marker(1568, -36, 9, c - 200, 100, silent=[(0, 2.2)]))

        cases = [
            ("no login", lambda call: drop("p1", lambda e: e["ev"] == "onLoginStateChanged" and e["state"] == 0),
             "p1: did not log in"),
            ("not connected", lambda call: drop("p2", lambda e: e["ev"] == "onCallStateChanged"),
             "p2: did not connect"),
            ("roster", lambda call: drop("p1", lambda e: e["ev"] == "onRosterChanged"),
             "p1: saw a roster of 0, expected 2"),
            ("no video", lambda call: drop("p1", lambda e: e["ev"] == "frame" and not e.get("content")),
             "p1: rendered no video of p2"),
            ("slow video", lambda call: drop("p1", lambda e: e["ev"] == "frame" and e.get("counter", 0) % 3),
             "p1: p2's frame counter advanced at "),
            ("stuck counter", stuck_counters, "p2: p1's frame counter advanced at 9.5/s"),
            ("counter backwards", backwards, "142 backwards"),
            ("no content", lambda call: drop("p1", lambda e: e.get("content")),
             "p1: p2's content share did not reach it"),
            # Content told by the stream list only: the people video alone
            # is then too slow.
            ("content by stream list", lambda call: call.timelines["p1"].append(
                {"ev": "onVideoStreamsChanged", "streams": [{"source": "p2", "content": True}]}),
             "p1: rendered no video of p2"),
            ("silence", lambda call: call.wavs.update(p1=np.zeros(9 * RATE)), "p1: never heard p2's 660 Hz tone"),
            ("late audio", lambda call: call.wavs.update(p1=tone(660, -12, 9, silent=[(0, 1.5)])),
             "p1: first heard p2's tone 1300 ms after both were connected"),
            # The tone is due 1 s after the later side connected.
            ("late joiner", late_joiner, None),
            ("off pitch", lambda call: call.wavs.update(p1=tone(680, -12, 9)), "p1: p2's tone at 680.0 Hz"),
            ("too quiet", lambda call: call.wavs.update(p1=tone(660, -20, 9)), "p1: p2's tone at -20.0 dBFS"),
            ("mute too slow", lambda call: call.wavs.update(p2=tone(440, -12, 11.5, silent=[(4.9, 5.3)])),
             "p2: p1's mute stopped the tone after 700 ms"),
            ("mute never", lambda call: call.wavs.update(p2=tone(440, -12, 11.5)),
             "p2: p1's mute stopped the tone after never"),
            ("unmute never", lambda call: call.wavs.update(p2=tone(440, -12, 11.5, silent=[(4.3, 12)])),
             "p2: p1's unmute brought the tone back after never"),
            ("mute action missing", lambda call: drop("p1", lambda e: e.get("op") == "mute"),
             "p2: p1's mute action is not in its timeline"),
            ("no hang-up", lambda call: drop("p1", lambda e: e["ev"] == "onCallStateChanged" and e["state"] == 1),
             "p1: hang-up did not reach it"),
            ("leaving unseen", lambda call: drop("p1", lambda e: e["ev"] == "onRosterChanged" and e["num"] == 1),
             "p1: p2's leaving did not reach its roster within 1000 ms"),
            ("leaving seen late", lambda call: (
                drop("p1", lambda e: e["ev"] == "onRosterChanged" and e["num"] == 1),
                call.timelines["p1"].append({"ev": "onRosterChanged", "num": 1, "mono_ms": c + 11200})),
             "p1: p2's leaving did not reach its roster within 1000 ms"),
            ("leaving named in a bulk change", lambda call: (
                drop("p1", lambda e: e["ev"] == "onRosterChanged" and e["num"] == 1),
                call.timelines["p1"].append({"ev": "onRosterChanged", "num": 2, "mono_ms": c + 10300,
                                             "deleted": ["p2@DESK"]})),
             None),
            # The stream list dropping the leaver is no roster change.
            ("leaving seen in the stream list only", lambda call: (
                drop("p1", lambda e: e["ev"] == "onRosterChanged" and e["num"] == 1),
                call.timelines["p1"].append({"ev": "onVideoStreamsChanged", "mono_ms": c + 10200, "streams": []})),
             "p1: p2's leaving did not reach its roster within 1000 ms"),
            ("stream list reordered", lambda call: call.timelines["p2"].extend(
                {"ev": "onVideoStreamsChanged", "mono_ms": c + 4000 + i,
                 "streams": [{"source": s} for s in (("a", "b") if i % 2 else ("b", "a"))]} for i in range(3)),
             "p2: the stream list came 2 times with only its order changed"),
            ("exit status", lambda call: call.codes.update(p2=1), "p2: did not shut down cleanly (exit status 1"),
            ("no exit line", lambda call: drop("p1", lambda e: e["ev"] == "exit"),
             "p1: did not shut down cleanly (exit status 0, exit line None)"),
            ("leak", lambda call: call.stderr.update(p1="==1==ERROR: LeakSanitizer: detected memory leaks"),
             "p1: sanitizer report"),
            ("lip sync apart", lambda call: call.wavs.update(p1=tone(660, -12, 9.5)
                                                             + marker(1568, -36, 9.5, c - 200, 600)),
             "p1: p2's sound +540 ms from its picture (median of 6 s; audio latency 600 ms, video 60 ms)"),
            ("no marker", lambda call: call.wavs.update(p1=tone(660, -12, 9.5)),
             "p1: p2's lip sync not measured (0 marked seconds"),
            ("abnormal delay per frame", lambda call: call.logs["p2"].update(abnormal=280),
             "p2: reported audio and video without a common time base 280 times"),
            ("lip-sync histogram empty", lambda call: call.logs["p2"].update(lipsync=dict.fromkeys(LIPSYNC, 0)),
             "p2: the call record's lip-sync histogram is all zero"),
            ("renderer without its pixel shader", lambda call: call.logs["p1"].update(render_fault=True),
             "p1: its renderer could not set up its pixel shader (1 log lines)"),
        ]
        for name, fault, expected in cases:
            with self.subTest(name):
                self.call = SyntheticCall(self.call.folder)
                fault(self.call)
                failures = analysis.check(self.call.analyse(), self.call.plan)
                if expected is None:
                    self.assertEqual(failures, [])
                    continue
                self.assertTrue(any(expected in line for line in failures), failures)
                self.assertLessEqual(len(failures), 2, failures)

    def test_streams_are_matched_to_parties(self):
        plan = run_call.plan_call(3, 10, fps=30)
        stream = lambda fps, name="", uri="": {"counter_fps": fps, "name": name, "uri": uri}  # noqa: E731
        people = {"a": stream(29), "b": stream(12, "Participant 3"), "c": stream(20, uri="sip:p2@198.18.0.1")}
        self.assertEqual({p: s["counter_fps"] for p, s in analysis.assign_streams(people, ["p2", "p3"], plan).items()},
                         {"p2": 20, "p3": 12})
        people = {"a": stream(5), "b": stream(25)}
        self.assertEqual({p: s["counter_fps"] for p, s in analysis.assign_streams(people, ["p1", "p3"], plan).items()},
                         {"p1": 25, "p3": 5})

    def test_memory_flat_over_a_long_call(self):
        def usage(seconds, kib_per_s):
            return [{"ev": "usage", "cpu_ms": 500 * k, "rss_kib": 100000 + kib_per_s * k, "mono_ms": 1000.0 * k}
                    for k in range(seconds + 1)]
        cases = [(60, 10, (100100, 100600, True)), (60, 3000, (130000, 280000, False)),
                 (20, 3000, (130000, 160000, None))]
        for seconds, kib_per_s, expected in cases:
            with self.subTest(seconds=seconds, kib_per_s=kib_per_s):
                got = analysis.usage_figures(usage(seconds, kib_per_s), 0.0, seconds * 1000.0)
                self.assertEqual((got["rss_kib_10s"], got["rss_kib_end"], got["memory_flat"]), expected)
                self.assertAlmostEqual(got["cpu_per_s"], 0.5)


class LipSyncTest(unittest.TestCase):
    """Marker onsets against pictures whose capture times they carry."""

    @staticmethod
    def played(latency_of, seconds, start=CONNECTED):
        """Onsets of the marked seconds 0..seconds-1 after ``start`` and the
        pictures of 30 frames/s, each shown 40 ms before its sound; a
        second's sound and pictures are ``latency_of(k)`` late."""
        onsets, shown = [], []
        for k in range(seconds):
            second = start + 1000.0 * k
            onsets.append(second + latency_of(k))
            for i in range(30):
                latency = latency_of(k) - 40.0
                shown.append((second + i * 1000.0 / 30 + latency, latency))
        return onsets, shown

    def test_latencies_past_a_second_are_read_whole(self):
        cases = {"steady at 1 052 ms": lambda k: 200.0 + 213.0 * min(4, max(0, k - 1)),
                 "rising to 2.3 s": lambda k: 300.0 + 100.0 * k,
                 "falling from 2.4 s to 1.6 s": lambda k: min(300.0 + 300.0 * k, 2400.0 - 60.0 * max(0, k - 7)),
                 "about 1 s": lambda k: 200.0 + 160.0 * k if k < 5 else 1000.0 + (-7.0) ** (k % 2)}
        for name, latency_of in cases.items():
            with self.subTest(name):
                onsets, shown = self.played(latency_of, 21)
                sync = analysis.lip_sync(onsets, shown)
                latencies = [latency_of(k) for k in range(21)]
                self.assertEqual([a for _, a, _ in sync["_pairs"]], latencies)
                self.assertAlmostEqual(sync["audio_latency_ms"], float(np.median(latencies)), delta=1)
                self.assertAlmostEqual(sync["median_ms"], 40, delta=1)
                self.assertAlmostEqual(sync["p95_abs_ms"], 40, delta=1)

    def test_a_latency_that_falls_a_second_at_once_is_read_again(self):
        # A start's queue gone and the buffer let go at once: 1.2 s, then
        # 0.25 s. The onset at the step may read either way (a second's
        # sound 1.25 s late or the next one's 0.25 s late, each near a
        # picture); the next is read by its picture, not carried a second
        # high for the rest of the call.
        onsets, shown = self.played(lambda k: 1200.0 if k < 3 else 250.0, 21)
        audio = [a for _, a, _ in analysis.lip_sync(onsets, shown)["_pairs"]]
        self.assertEqual(audio[:3], [1200.0] * 3)
        self.assertEqual(audio[-17:], [250.0] * 17)

    def test_only_onsets_within_the_spans_are_counted(self):
        # The call's first onsets still set the second the later ones mark.
        onsets, shown = self.played(lambda k: 300.0 + 100.0 * k, 21)
        sync = analysis.lip_sync(onsets, shown, spans=[(CONNECTED + 15000, CONNECTED + 21000)])
        self.assertEqual(sync["count"], 5)
        self.assertAlmostEqual(sync["audio_latency_ms"], 1900.0, delta=1)
        self.assertAlmostEqual(sync["median_ms"], 40, delta=1)


class ServiceSideTest(unittest.TestCase):
    """The service's timeline: fault lines and the statistics reports."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="service-side-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def report(self, lines):
        path = os.path.join(self.dir, "service.log")
        with open(path, "w") as f:
            f.write("not json: a line of the service's own\n")
            for i, line in enumerate(lines):
                f.write(json.dumps(dict(line, seq=i, t=0)) + "\n")
        return analysis.service_report(path)

    @staticmethod
    def call(pid=64, seconds=20, delay=3, extra=()):
        lines = [{"kind": "conf.join", "pid": pid, "mono": 100.0}]
        for k in range(int(seconds / 2)):
            lines.append({"kind": "control.message", "pid": pid, "msg_type": 13, "handled": True,
                          "mono": 102.0 + 2 * k, "value": {"audio_send_delay": delay, "plc_pct": 0,
                                                           "rx_px_ratio": 100}})
        lines.append({"kind": "control.message", "pid": pid, "msg_type": 12, "handled": True, "mono": 105.0,
                      "value": {"events": [{"text": "ALARM_VIDEO_TX_RTP_EXCEED_BW"}]}})
        lines.extend(extra)
        lines.append({"kind": "conf.leave", "pid": pid, "mono": 100.0 + seconds})
        return lines

    def test_a_clean_call_passes_and_keeps_what_was_reported(self):
        report = self.report(self.call() + [
            # Not faults: a policy drop, a normal close, a request the relay ignores.
            {"kind": "relay.drop", "pid": 64, "reason": "no_receiver", "count": 1},
            # Media ahead of its announcement: dropped, not yet a fault.
            {"kind": "relay.drop", "pid": 64, "reason": "unannounced_ssrc", "count": 1},
            {"kind": "ws.closed", "uri": "a", "code": 1000, "sent": 1000},
            {"kind": "relay.video_request_ignored", "pid": 64}])
        self.assertEqual(analysis.check_service(report), [])
        self.assertEqual(len(report["statistics"][64]), 10)
        self.assertEqual(report["events"][64], [(105.0, "ALARM_VIDEO_TX_RTP_EXCEED_BW")])

    def test_each_fault_fails_the_call(self):
        cases = {
            "rest.bad_signature": {"kind": "rest.bad_signature", "path": "/x"},
            "ws.text_ignored": {"kind": "ws.text_ignored", "uri": "a"},
            "ws.frame_ignored": {"kind": "ws.frame_ignored", "uri": "a"},
            "sig.bad_frame": {"kind": "sig.bad_frame", "uri": "a"},
            "sig.parse_error": {"kind": "sig.parse_error", "uri": "a"},
            "control.bad_message": {"kind": "control.bad_message", "msg_type": 13},
            "control.bad_ack": {"kind": "control.bad_ack", "msg_type": 0},
            "control.unknown_type": {"kind": "control.unknown_type", "msg_type": 30},
            "relay.drop: malformed_rtp": {"kind": "relay.drop", "reason": "malformed_rtp", "pid": 64, "count": 1},
            "relay.drop: tag": {"kind": "relay.drop", "reason": "tag", "pid": 64, "count": 1},
            "relay.unannounced_ssrc": {"kind": "relay.unannounced_ssrc", "pid": 64, "media": "video", "ssrc": 9},
            "with 1002": {"kind": "ws.closed", "uri": "a", "code": -1, "sent": 1002},
        }
        for expected, line in cases.items():
            with self.subTest(expected):
                failures = analysis.check_service(self.report(self.call(extra=[line])))
                self.assertEqual(len(failures), 1, failures)
                self.assertIn(expected, failures[0])

    def test_statistics_reports_are_checked(self):
        cases = [
            (self.call(delay=0), "audio send delay of 0 in every report"),
            (self.call(seconds=20)[:4] + self.call(seconds=20)[-1:], "sent 3 statistics reports in 20 s"),
            (self.call() + [{"kind": "control.message", "pid": 64, "msg_type": 13, "handled": True, "mono": 150.0,
                             "value": {"audio_send_delay": 2, "plc_pct": 140}}], "plc_pct 140"),
        ]
        for lines, expected in cases:
            with self.subTest(expected):
                failures = analysis.check_service(self.report(lines))
                self.assertEqual(len(failures), 1, failures)
                self.assertIn(expected, failures[0])
        # Events, alarms among them, reach the service once: an event at
        # most once in a report, no more occurrences than the SDK logged.
        def events(*reports):
            return [{"kind": "control.message", "pid": 64, "msg_type": 12, "handled": True, "mono": 110.0 + i,
                     "value": {"events": [{"first": first, "second": n, "value": 0, "text": ""}
                                          for first, n in entries]}} for i, entries in enumerate(reports)]
        for lines, logged, expected in (
                (events([(106, 2)], [(106, 2), (101, 1)]), {64: 5}, []),
                (events([(106, 2), (106, 2)]), {64: 5}, ["service: participant 64 reported event 106 twice in one "
                                                         "report"]),
                # Two events without an id of their own.
                (events([(0, 1), (0, 2)]), {64: 5}, []),
                (events([(106, 4)], [(106, 4)]), {64: 4}, ["service: participant 64 reported 8 event occurrences, "
                                                           "its SDK logged 4"])):
            self.assertEqual(analysis.check_service(self.report(self.call(extra=lines)), logged), expected)
        # A participant in the call for less than 8 s is not judged.
        self.assertEqual(analysis.check_service(self.report(self.call(seconds=6, delay=0))), [])
        # Reports that read 0 pass where the call record timed the packets
        # at a mean that rounds to 0 (1.5 ms), not where it timed none, nor
        # at a mean that should have read 1.
        zero = self.report(self.call(delay=0))
        for timed, failed in (({64: {"delay_ms": 1500, "packets": 1000}}, False),
                              ({64: {"delay_ms": 0, "packets": 0}}, True),
                              ({64: None}, True),
                              ({64: {"delay_ms": 7000, "packets": 1000}}, True)):
            with self.subTest(timed=timed):
                self.assertEqual(bool(analysis.check_service(zero, timed=timed)), failed)


if __name__ == "__main__":
    unittest.main()
