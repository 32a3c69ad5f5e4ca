"""The demo's verdict line: passed or failed from the call's checks and exit
codes, and what it says about the machine's CPU."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.dont_write_bytecode = True

import verdict  # noqa: E402

FIGURES = {"p1": {"cpu_per_s": 1.25}, "p2": {"cpu_per_s": 1.5}, "p3": {"cpu_per_s": None}}


def summary(failures, codes=None):
    return {"parties": 3, "seconds": 20, "failures": failures, "exit_codes": codes or {"p1": 0, "p2": 0}}


class VerdictTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # failures, exit codes, busy cores of 8, passed, words in the line
            ([], None, 3.0, True, ["demo passed: 3 participant(s), 20 s", "needed 2.8 of the 8 cores the hosts may use"]),
            (["p2: rendered no video of p1"], None, 3.0, False, ["FAILED: 1 check(s) failed"]),
            (None, None, 3.0, False, ["FAILED: the call's checks did not run"]),
            ([], {"p1": 0, "p2": -11}, 3.0, False, ["FAILED: a host did not exit cleanly"]),
            ([], None, 7.5, True, ["starved of CPU", "busy on 7.5 of the 8 cores they may use", "needed at least 2.8 cores"]),
        ]
        for failures, codes, busy, passed, words in cases:
            with self.subTest(failures=failures, codes=codes, busy=busy):
                ok, line = verdict.verdict(summary(failures, codes), FIGURES, 8, busy)
                self.assertEqual(ok, passed)
                for word in words:
                    self.assertIn(word, line)
                self.assertNotIn("\n", line)
                if busy < 7:
                    self.assertNotIn("starved", line)

    def test_main_reads_the_folder_and_sets_the_exit_status(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(verdict.main(["verdict.py", out, "8", "1.0"]), 1)
            with open(os.path.join(out, "summary.json"), "w", encoding="utf-8") as f:
                json.dump(summary([]), f)
            self.assertEqual(verdict.main(["verdict.py", out, "8", "1.0"]), 0)
            with open(os.path.join(out, "summary.json"), "w", encoding="utf-8") as f:
                json.dump(summary(["p1: did not log in"]), f)
            self.assertEqual(verdict.main(["verdict.py", out, "8", "1.0"]), 1)


if __name__ == "__main__":
    unittest.main()
