"""The namespace helper: participants reach the service's address, and
nothing is left behind by "down" or by the end of "run"."""

import json
import os
import subprocess
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "netns.sh")
PREFIX = "vt%d" % (os.getpid() % 100000)
ENV = dict(os.environ, VESK_NETNS_PREFIX=PREFIX)


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines() if line.startswith(PREFIX + "-"))


def helper(*args, **options):
    return subprocess.run(["bash", SCRIPT] + list(args), env=ENV, capture_output=True, text=True,
                          timeout=60, **options)


class NetnsTest(unittest.TestCase):
    def setUp(self):
        probe = helper("up", "1")
        helper("down")
        if probe.returncode == 2:
            self.skipTest("network namespaces cannot be made here: " + probe.stderr.strip())
        self.assertEqual(probe.returncode, 0, probe.stderr)

    def test_up_links_every_participant_and_down_removes_all(self):
        made = helper("up", "3")
        self.addCleanup(helper, "down")
        self.assertEqual(made.returncode, 0, made.stderr)
        layout = json.loads(made.stdout)
        self.assertEqual(len(namespaces()), 4)
        addresses = [p["address"] for p in layout["participants"]]
        self.assertEqual(len(set(addresses)), 3)
        for p in layout["participants"]:
            with self.subTest(ns=p["ns"]):
                ping = subprocess.run(["ip", "netns", "exec", p["ns"], "ping", "-c", "1", "-W", "2",
                                       layout["service_address"]], capture_output=True, text=True, timeout=30)
                self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(helper("down").returncode, 0)
        self.assertEqual(namespaces(), [])

    def test_run_removes_the_namespaces_when_the_command_ends(self):
        for command, code in ((["true"], 0), (["false"], 1)):
            with self.subTest(command=command):
                ran = helper("run", "2", *command)
                self.assertEqual(ran.returncode, code, ran.stderr)
                self.assertEqual(namespaces(), [])

    def test_bad_counts_are_refused(self):
        for count in ("0", "201", "x"):
            with self.subTest(count=count):
                self.assertEqual(helper("up", count).returncode, 64)
        self.assertEqual(namespaces(), [])


if __name__ == "__main__":
    unittest.main()
