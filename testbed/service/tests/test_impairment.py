"""Statistics of the relay's network impairment over 10 000 datagrams.

Each case feeds a seeded ``Impairment`` with datagrams at a steady pace and
checks the outcome against the figures the parameters promise, within bounds
wide enough for the random draw and tight enough to catch a wrong formula.
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from impairment import Impairment, validate  # noqa: E402

COUNT = 10000


def run(params, gap=0.01, size=200, seed=7):
    """Offers COUNT datagrams ``gap`` seconds apart; returns the impairment
    and, per datagram, (index, send time, delivery times)."""
    imp = Impairment(params, seed)
    outcome = []
    for i in range(COUNT):
        now = 100.0 + i * gap
        outcome.append((i, now, imp.process(now, size)))
    return imp, outcome


def loss_runs(outcome):
    runs, current = [], 0
    for _, _, times in outcome:
        if times:
            if current:
                runs.append(current)
            current = 0
        else:
            current += 1
    if current:
        runs.append(current)
    return runs


class ImpairmentStatisticsTest(unittest.TestCase):
    def test_random_loss_rate(self):
        for rate in (0.01, 0.1, 0.5):
            with self.subTest(rate=rate):
                imp, outcome = run({"loss": rate})
                lost = sum(1 for _, _, t in outcome if not t)
                # Four standard deviations of a binomial count.
                bound = 4 * math.sqrt(COUNT * rate * (1 - rate))
                self.assertLess(abs(lost - COUNT * rate), bound)
                self.assertEqual(imp.stats["lost_random"], lost)
                # A datagram that survives leaves at once.
                self.assertTrue(all(t == (now,) for _, now, t in outcome if t))

    def test_burst_loss_rate_and_length(self):
        enter, leave = 0.02, 0.25
        imp, outcome = run({"burst_enter": enter, "burst_exit": leave})
        lost = sum(1 for _, _, t in outcome if not t)
        stationary = enter / (enter + leave)
        self.assertAlmostEqual(lost / COUNT, stationary, delta=0.02)
        runs = loss_runs(outcome)
        mean_run = sum(runs) / len(runs)
        # Runs of a bad state are geometric with mean 1 / exit probability.
        self.assertAlmostEqual(mean_run, 1 / leave, delta=0.6)
        self.assertGreater(max(runs), 8)
        self.assertEqual(imp.stats["lost_burst"], lost)

    def test_burst_state_with_partial_loss(self):
        # In the bad state only half is lost: runs get shorter, loss halves.
        enter, leave = 0.05, 0.1
        _, outcome = run({"burst_enter": enter, "burst_exit": leave,
                          "burst_loss": 0.5})
        lost = sum(1 for _, _, t in outcome if not t)
        self.assertAlmostEqual(lost / COUNT, 0.5 * enter / (enter + leave),
                               delta=0.04)

    def test_delay_and_jitter_keep_order(self):
        imp, outcome = run({"delay_ms": 50, "jitter_ms": 10})
        delays = [t[0] - now for _, now, t in outcome]
        self.assertEqual(len(delays), COUNT)
        # The stats sum what the delivered ones were held, as applied.
        self.assertAlmostEqual(imp.stats["delay_ms_sum"], 1000 * sum(delays), delta=1e-6)
        self.assertGreaterEqual(min(delays), 0.040 - 1e-9)
        # A datagram is held back only by its predecessor, never beyond
        # the predecessor's own upper bound.
        self.assertLessEqual(max(delays), 0.060 + 1e-9)
        mean = sum(delays) / COUNT
        self.assertAlmostEqual(mean, 0.050, delta=0.002)
        spread = max(delays) - min(delays)
        self.assertGreater(spread, 0.015)
        deliveries = [t[0] for _, _, t in outcome]
        self.assertEqual(deliveries, sorted(deliveries))

    def test_deliveries_never_tie(self):
        # The event loop orders deliveries of equal times arbitrarily: one
        # held back to its predecessor's time, or a burst arriving at one
        # instant, must still come strictly after the one before it.
        for params, gap in (({"delay_ms": 30, "jitter_ms": 30}, 0.003), ({"delay_ms": 30}, 0.0)):
            with self.subTest(params=params, gap=gap):
                _, outcome = run(params, gap=gap)
                deliveries = [t[0] for _, _, t in outcome]
                self.assertTrue(all(b > a for a, b in zip(deliveries, deliveries[1:])))
                self.assertLess(deliveries[-1] - deliveries[0], COUNT * gap + 0.061)

    def test_reordering(self):
        imp, outcome = run({"reorder": 0.05, "reorder_ms": 25})
        deliveries = sorted((t[0], i) for i, _, t in outcome)
        order = [i for _, i in deliveries]
        # Datagrams that arrive after a later-sent one.
        late = sum(1 for pos, i in enumerate(order)
                   if any(j > i for j in order[max(0, pos - 5):pos]))
        self.assertEqual(imp.stats["reordered"], late)
        self.assertAlmostEqual(late / COUNT, 0.05, delta=0.01)
        # Reordered datagrams still arrive, only later.
        self.assertEqual(sorted(order), list(range(COUNT)))

    def test_reordering_with_a_spread_scrambles_every_datagram(self):
        # Each datagram held back by its own draw in [40, 80] ms, 10 ms
        # apart: a third arrive behind a later one, none is lost, and no
        # delivery falls outside the spread.
        imp, outcome = run({"reorder": 1.0, "reorder_ms": 40, "reorder_spread_ms": 40})
        held = [t[0] - now for _, now, t in outcome]
        self.assertGreaterEqual(min(held), 0.040)
        self.assertLessEqual(max(held), 0.080 + 1e-9)
        self.assertAlmostEqual(sum(held) / COUNT, 0.060, delta=0.002)
        order = [i for _, i in sorted((t[0], i) for i, _, t in outcome)]
        self.assertEqual(sorted(order), list(range(COUNT)))
        overtaken = sum(1 for pos, i in enumerate(order) if any(j > i for j in order[max(0, pos - 8):pos]))
        self.assertGreater(overtaken / COUNT, 0.25)
        self.assertEqual(imp.stats["reordered"], COUNT)

    def test_duplication(self):
        imp, outcome = run({"duplicate": 0.03, "duplicate_gap_ms": 1})
        doubles = [t for _, _, t in outcome if len(t) == 2]
        self.assertAlmostEqual(len(doubles) / COUNT, 0.03, delta=0.007)
        self.assertTrue(all(abs(b - a - 0.001) < 1e-9 for a, b in doubles))
        self.assertEqual(imp.stats["duplicated"], len(doubles))

    def test_rate_cap_with_queue(self):
        # 1250-byte datagrams every 5 ms offer 2000 kbit/s to a 1000 kbit/s
        # link with a 12 500-byte queue (100 ms).
        imp, outcome = run({"rate_kbps": 1000, "queue_bytes": 12500},
                           gap=0.005, size=1250)
        passed = [(now, t[0]) for _, now, t in outcome if t]
        self.assertAlmostEqual(len(passed) / COUNT, 0.5, delta=0.01)
        self.assertEqual(imp.stats["dropped_queue"], COUNT - len(passed))
        first, last = passed[0][1], passed[-1][1]
        kbps = (len(passed) - 1) * 1250 * 8 / (last - first) / 1000
        self.assertAlmostEqual(kbps, 1000, delta=5)
        waits = [leave - now for now, leave in passed]
        self.assertLessEqual(max(waits), 0.100 + 0.010 + 1e-9)
        self.assertGreater(max(waits), 0.090)

    def test_rate_cap_below_capacity_adds_only_serialisation(self):
        imp, outcome = run({"rate_kbps": 1000, "queue_bytes": 5000},
                           gap=0.01, size=500)
        self.assertEqual(imp.stats["dropped_queue"], 0)
        self.assertTrue(all(abs(t[0] - now - 0.004) < 1e-9
                            for _, now, t in outcome))

    def test_seeded_and_repeatable(self):
        params = {"loss": 0.2, "jitter_ms": 5, "delay_ms": 10,
                  "duplicate": 0.1}
        self.assertEqual(run(params)[1], run(params)[1])
        self.assertNotEqual(run(params)[1], run(params, seed=8)[1])


class ImpairmentParameterTest(unittest.TestCase):
    def test_defaults_pass_everything_through(self):
        imp = Impairment({}, 1)
        self.assertTrue(imp.is_passthrough())
        self.assertEqual(imp.process(5.0, 100), (5.0,))
        self.assertFalse(Impairment({"delay_ms": 1}, 1).is_passthrough())

    def test_refused_parameters(self):
        cases = [
            {"lost": 0.1},             # unknown name
            {"loss": 1.5},             # probability above 1
            {"loss": -0.1},
            {"delay_ms": float("nan")},
            {"jitter_ms": "5"},        # not a number
            {"duplicate": True},       # a flag is not a probability
            {"rate_kbps": -1},
        ]
        for params in cases:
            with self.subTest(params=params):
                with self.assertRaises(ValueError):
                    validate(params)


if __name__ == "__main__":
    unittest.main()
