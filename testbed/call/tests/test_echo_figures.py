"""The echo figures on synthetic speaker WAVs: two parties taking turns,
each hearing the other's tone and its own coming back at a chosen return
loss, the near talker kept or dropped in double talk, and the enhancement's
CPU lines in one log or both."""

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

import echo_figures  # noqa: E402

RATE = 48000
START_MS = 800000.0  # a whole number of both cycles: every turn starts with it
SECONDS = 16
TONE_DB = -12.0
PLAN = {"p1": {"tone": (440.0, TONE_DB), "turns": (2000, 2000)},
        "p2": {"tone": (660.0, TONE_DB), "turns": (4000, 4000)}}


def write_speaker(folder, parts):
    """speaker.wav (16-bit stereo) and its side file: the sum of ``parts``,
    each (hz, dBFS, talker): the tone while its talker's turn is on."""
    os.makedirs(folder, exist_ok=True)
    t_ms = START_MS + np.arange(SECONDS * RATE) * 1000.0 / RATE
    signal = np.zeros(len(t_ms))
    for hz, db, talker in parts:
        on, off = PLAN[talker]["turns"]
        gate = (t_ms % (on + off)) < on
        signal += 10 ** (db / 20) * np.sin(2 * math.pi * hz * np.arange(len(t_ms)) / RATE) * gate
    pcm = np.round(np.clip(signal, -1, 1) * 32767).astype("<i2")
    with wave.open(os.path.join(folder, "speaker.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.repeat(pcm, 2).tobytes())
    with open(os.path.join(folder, "speaker.wav.json"), "w") as f:
        json.dump({"start_mono_ms": START_MS, "rate": RATE, "channels": 2}, f)


def write_cpu_log(folder, lines):
    os.makedirs(os.path.join(folder, "sdk-log"), exist_ok=True)
    with open(os.path.join(folder, "sdk-log", "veskSdk.log"), "w") as f:
        for ms, over in lines:
            f.write("[ME] Audio:: AudioEnhancementProcessor(mic0) cpu %.3f ms per 10 ms over %d ms\n" % (ms, over))


class EchoFiguresTest(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="echo-figures-")
        self.addCleanup(shutil.rmtree, self.out)

    def call(self, erl_db, near_in_double_talk_db, p2_cpu):
        self.p1_speaker(erl_db, near_in_double_talk_db)
        write_speaker(os.path.join(self.out, "p2"), [(440.0, TONE_DB, "p1"), (660.0, TONE_DB - erl_db, "p2")])
        write_cpu_log(os.path.join(self.out, "p1"), [(0.5, 10000), (0.8, 5000)])
        if p2_cpu:
            write_cpu_log(os.path.join(self.out, "p2"), [(0.4, 10000)])
        return echo_figures.call_figures(self.out, PLAN)

    def p1_speaker(self, erl_db, drop_db):
        """p1 hears p2 directly, ``drop_db`` changed while p1 talks too, and
        itself through p2's room ``erl_db`` below its tone."""
        folder = os.path.join(self.out, "p1")
        write_speaker(folder, [])
        t_ms = START_MS + np.arange(SECONDS * RATE) * 1000.0 / RATE
        p1_on = (t_ms % 4000) < 2000
        p2_on = (t_ms % 8000) < 4000
        n = np.arange(len(t_ms))
        level = np.where(p1_on, 10 ** ((TONE_DB + drop_db) / 20), 10 ** (TONE_DB / 20))
        signal = level * np.sin(2 * math.pi * 660.0 * n / RATE) * p2_on
        signal += 10 ** ((TONE_DB - erl_db) / 20) * np.sin(2 * math.pi * 440.0 * n / RATE) * p1_on
        pcm = np.round(np.clip(signal, -1, 1) * 32767).astype("<i2")
        with wave.open(os.path.join(folder, "speaker.wav"), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(np.repeat(pcm, 2).tobytes())

    def test_figures_and_goals(self):
        cases = [
            # return loss, near talker's change in double talk, p2 logs CPU, held to the goals, failures expected
            (40.0, 0.0, True, True, []),
            (20.0, -6.0, False, True, ["p1: echo return loss through the call 20.0 dB",
                                       "p2: echo return loss through the call 20.0 dB",
                                       "p2@p1: the near talker at -6.0 dB in double talk against alone, bound 3 dB",
                                       "p2: its log has no enhancement CPU figures"]),
            # Without the goals held, only a near talker lost fails.
            (40.0, -6.0, True, False, []),
            (40.0, -12.0, True, False, ["p2@p1: the near talker at -12.0 dB in double talk against alone, bound 10"]),
        ]
        for erl_db, drop_db, p2_cpu, goals, expected in cases:
            with self.subTest(erl=erl_db, drop=drop_db):
                shutil.rmtree(self.out)
                figures = self.call(erl_db, drop_db, p2_cpu)
                for name in ("p1", "p2"):
                    self.assertAlmostEqual(figures["erl"][name]["erl_db"], erl_db, delta=0.5)
                    self.assertAlmostEqual(figures["erl"][name]["direct_db"], TONE_DB, delta=0.5)
                self.assertAlmostEqual(figures["double_talk"]["p2@p1"]["difference_db"], drop_db, delta=0.5)
                self.assertAlmostEqual(figures["double_talk"]["p1@p2"]["difference_db"], 0.0, delta=0.5)
                # Weighted by the output each line covers.
                self.assertAlmostEqual(figures["cpu"]["p1"]["ms_per_10ms"], (0.5 * 2 + 0.8) / 3, places=6)
                lines = echo_figures.failures(figures, goals=goals)
                self.assertEqual(len(lines), len(expected), lines)
                for line, start in zip(lines, expected):
                    self.assertTrue(line.startswith(start), (line, start))
                self.assertEqual(len(echo_figures.summary_lines(figures)), 5)

    def test_turns_count_only_when_steady(self):
        plan = {"a": {"turns": (2000, 2000)}, "b": {"turns": None}}
        self.assertEqual(echo_figures.steady_state(plan, 1000, 1100), {"a": True, "b": True})
        self.assertIsNone(echo_figures.steady_state(plan, 2500, 2600), "a's turn ended 500 ms before")
        self.assertEqual(echo_figures.steady_state(plan, 3000, 3100), {"a": False, "b": True})
        self.assertIsNone(echo_figures.steady_state(plan, 3950, 4050), "a's turn begins inside the window")

    def test_a_party_never_heard_has_no_figures(self):
        write_speaker(os.path.join(self.out, "p1"), [])
        write_speaker(os.path.join(self.out, "p2"), [])
        figures = echo_figures.call_figures(self.out, PLAN)
        self.assertIsNone(figures["erl"]["p1"]["erl_db"])
        lines = echo_figures.failures(figures, enhancement=False)
        self.assertEqual(lines, ["p1: no echo return loss (its tone was never heard alone after convergence)",
                                 "p2: no echo return loss (its tone was never heard alone after convergence)"])


if __name__ == "__main__":
    unittest.main()
