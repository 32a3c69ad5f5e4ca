"""The speaker a receiver is shown, packet by packet."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from speaker import SpeakerChoice, SpeechLevel  # noqa: E402


def run(voices, seconds):
    """Feeds 20-ms packets of every voice ({pid: f(t) -> (marked, dB)}, in
    pid order within each 20 ms) to one receiver's choice; the speaker
    after each whole second."""
    speech = {pid: SpeechLevel() for pid in voices}
    choice = SpeakerChoice()
    named = []
    for tick in range(int(seconds * 50)):
        t = tick * 0.02
        for pid, voice in sorted(voices.items()):
            marked, db = voice(t)
            speech[pid].add(marked, db, t)
            current = speech.get(choice.pid)
            choice.note(pid, speech[pid], current, t)
        if tick % 50 == 49:
            named.append(choice.pid)
    return named


def steady(db):
    return lambda t: (True, db)


def after(at, before, then):
    return lambda t: then(t) if t >= at else before(t)


SILENT = lambda t: (False, 0)  # noqa: E731


class SpeakerChoiceTest(unittest.TestCase):
    def test_who_is_shown_speaking(self):
        # (voices, seconds, the speaker after each second)
        for what, voices, seconds, expected in [
                # Everyone talking at one level (a client marks all it
                # sends): the first heard keeps the floor.
                ("equal voices", {1: steady(60), 2: steady(60), 3: steady(61), 4: steady(59)}, 6, [1] * 6),
                # One 6 dB louder from 2 s takes over after 2 s of it.
                ("a louder voice", {1: steady(60), 2: after(2.0, steady(60), steady(66))}, 6,
                 [1, 1, 1, 1, 2, 2]),
                # Louder only in bursts under the takeover: never.
                ("louder in bursts", {1: steady(60),
                                      2: lambda t: (True, 66 if int(t / 1.5) % 2 else 60)}, 8, [1] * 8),
                # The speaker falls silent at 3 s: the other at once.
                ("a speaker that stops", {1: after(3.0, steady(60), SILENT), 2: steady(50)}, 5,
                 [1, 1, 1, 2, 2]),
                # Nobody marked: nobody shown, until someone speaks.
                ("silence", {1: SILENT, 2: after(2.5, SILENT, steady(40))}, 4, [None, None, 2, 2]),
        ]:
            with self.subTest(what):
                self.assertEqual(run(voices, seconds), expected)


if __name__ == "__main__":
    unittest.main()
