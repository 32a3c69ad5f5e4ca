"""The private-transport road check over relay counter files."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import road  # noqa: E402


def write_samples(folder, per_pid):
    """relay.jsonl with two samples whose last holds ``per_pid``'s "in" kinds."""
    with open(os.path.join(folder, "relay.jsonl"), "w", encoding="utf-8") as f:
        for mono_ms, scale in ((1000.0, 0), (2000.0, 1)):
            conf = {str(pid): {"in": {k: [v * scale, v * scale * 100] for k, v in kinds.items()}}
                    for pid, kinds in per_pid.items()}
            f.write(json.dumps({"mono_ms": mono_ms, "counters": {"c1": conf}}) + "\n")


class PrivateRoadTest(unittest.TestCase):
    def test_cases(self):
        private = {"private_audio": 500, "private_video": 900, "audio_rtcp": 10}
        cases = [
            ("both private", {1: private, 2: private}, []),
            ("one fell back to RTP", {1: private, 2: {"audio": 500, "video": 900}},
             ["p2: sent no audio over the private transport", "p2: sent no video over the private transport",
              "p2: sent 500 audio packets as RTP in a private-transport call",
              "p2: sent 900 video packets as RTP in a private-transport call"]),
            ("video over RTP beside private audio", {1: private, 2: {"private_audio": 500, "video": 3}},
             ["p2: sent no video over the private transport",
              "p2: sent 3 video packets as RTP in a private-transport call"]),
            ("a participant the relay never saw", {1: private}, ["p2: the relay counted nothing from it"]),
        ]
        for title, per_pid, expected in cases:
            with self.subTest(title), tempfile.TemporaryDirectory() as folder:
                write_samples(folder, per_pid)
                self.assertEqual(road.check_private_road(folder, {"p1": 1, "p2": 2}), expected)


if __name__ == "__main__":
    unittest.main()
