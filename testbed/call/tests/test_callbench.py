"""The call bench's own set-up: where the service runs beside hosts that a
scenario pins to a few cores."""

import argparse
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.dont_write_bytecode = True

import callbench  # noqa: E402

# The highest round-robin priority a host thread asks for ("Pro Audio",
# raised).
HOST_TOP_PRIORITY = 5


class FakeCall:
    """Starts a stand-in service process as the call runner would."""

    def __init__(self):
        self.service = None

    def start_service(self, plan, relay):
        self.service = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                        stdin=subprocess.PIPE)
        return {"rest_port": 0}, {}


def may_use_round_robin():
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
    except OSError:
        return False
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    return True


class ServiceSchedulingTest(unittest.TestCase):
    def test_the_service_runs_above_pinned_hosts_only(self):
        if not may_use_round_robin():
            self.skipTest("the round-robin class is not allowed here")
        args = argparse.Namespace(out="/nonexistent", parties=None)
        for name, above in (("overload8", True), ("clean", False)):
            with self.subTest(scenario=name):
                bench = callbench.Bench(args, name, 30, [], 1.0)
                call = FakeCall()
                scenario = {}
                try:
                    bench.start_service(call, {}, scenario)
                    policy = os.sched_getscheduler(call.service.pid)
                    priority = os.sched_getparam(call.service.pid).sched_priority
                finally:
                    call.service.stdin.close()
                    call.service.wait()
                if above:
                    self.assertEqual(policy, os.SCHED_RR)
                    self.assertGreater(priority, HOST_TOP_PRIORITY)
                    self.assertTrue(scenario["service_realtime"])
                else:
                    self.assertEqual(policy, os.SCHED_OTHER)
                    self.assertNotIn("service_realtime", scenario)


class PartySweepTest(unittest.TestCase):
    def test_a_sweep_runs_each_scenario_at_each_count_under_its_own_name(self):
        self.assertEqual(callbench.party_counts("2-4,6"), [2, 3, 4, 6])
        with self.assertRaises(argparse.ArgumentTypeError):
            callbench.party_counts("six")
        for parties, expected in [
                (None, [("cap1m4", "cap1m4", 4), ("clean", "clean", 2)]),
                ([6], [("cap1m4", "cap1m4", 6), ("clean", "clean", 6)]),
                ([2, 8], [("cap1m4-p2", "cap1m4", 2), ("cap1m4-p8", "cap1m4", 8),
                          ("clean-p2", "clean", 2), ("clean-p8", "clean", 8)]),
        ]:
            with self.subTest(parties=parties):
                args = argparse.Namespace(scenario=["cap1m4", "clean"], parties=parties)
                self.assertEqual(callbench.runs_of(args), expected)


class ScheduleFitTest(unittest.TestCase):
    """A scenario run shorter than its own length: every step of its
    schedule must apply while the hosts are in the call, with time after the
    last one to measure (capdrop4 for 40 s lifted its cap at 40 s, as the
    hosts left, and failed)."""

    def bench_steps(self, argv):
        seen = []

        class Recorder:
            def __init__(self, args, name, seconds, steps, *rest):
                seen.append((seconds, steps))

            def run(self):
                raise callbench.run_call.Skip("recorded")

        saved = callbench.Bench, callbench.run_call.check_programs
        callbench.Bench, callbench.run_call.check_programs = Recorder, lambda parser, args: None
        try:
            callbench.main(["--host-binary", "host", "--library", "lib", "--out", "/nonexistent"] + argv)
        finally:
            callbench.Bench, callbench.run_call.check_programs = saved
        return seen[0]

    def test_a_shorter_call_keeps_every_step_inside_it_at_the_same_share(self):
        own = callbench.SCENARIOS["capdrop4"]
        for argv, seconds in [(["--seconds", "40"], 40.0), (["--seconds", "20"], 20.0), ([], own[0]),
                              (["--seconds", "90"], 90.0)]:
            with self.subTest(argv=argv):
                got_seconds, steps = self.bench_steps(["--scenario", "capdrop4"] + argv)
                self.assertEqual(got_seconds, seconds)
                self.assertEqual([p for _, p in steps], [p for _, p in own[1]])
                share = min(1.0, seconds / own[0])
                for (at_s, _), (own_at_s, _) in zip(steps, own[1]):
                    self.assertAlmostEqual(at_s, own_at_s * share)
                # The last step leaves a third of the call to measure.
                self.assertLessEqual(steps[-1][0], seconds * 2 / 3 + 1e-9)


if __name__ == "__main__":
    unittest.main()


class HostSchedulingFigures(unittest.TestCase):
    def test_a_busy_process_shows_its_run_and_wait_times(self):
        # A child that spins for 0.3 s of its own time, says so and waits:
        # its threads' time on a core (schedstat's first field, not its
        # second) holds the spin.
        if not os.path.exists("/proc/self/task/%d/schedstat" % os.getpid()):
            self.skipTest("the kernel keeps no scheduling figures")
        child = subprocess.Popen([sys.executable, "-c",
                                  "import sys, time\nend = time.process_time() + 0.3\n"
                                  "while time.process_time() < end: pass\n"
                                  "print('spun', flush=True)\nsys.stdin.read()"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            first = callbench.read_proc(child.pid)
            self.assertEqual(sorted(k for k in first if k in ("run_ms", "wait_ms")), ["run_ms", "wait_ms"])
            self.assertEqual(child.stdout.readline().strip(), b"spun")
            later = callbench.read_proc(child.pid)
            self.assertGreaterEqual(later["run_ms"], 290)
            self.assertGreaterEqual(later["wait_ms"], first["wait_ms"])
        finally:
            child.stdin.close()
            child.wait()
            child.stdout.close()
        self.assertIsNone(callbench.read_proc(child.pid))
