"""Network impairment of one participant and direction.

The machine running the tests has no kernel network emulator, so the relay
imitates a bad network itself. ``Impairment.process`` decides, for one
datagram arriving at a given time, whether it is lost and when (and how
often) it is to be delivered; the relay then schedules the deliveries. The
decisions depend only on the parameters, the seed and the sequence of
(time, size) calls, so tests are repeatable.

Steps, in the order a datagram meets them:
1. burst loss (a two-state Gilbert-Elliott chain) and random loss;
2. the rate cap: a link of ``rate_kbps`` with a queue of ``queue_bytes``;
   a datagram that does not fit behind what is queued is dropped;
3. delay with jitter: ``delay_ms`` plus a uniform draw in
   [-``jitter_ms``, +``jitter_ms``], never before the datagram left the
   queue; jitter alone never reorders (deliveries keep their order: each
   comes strictly after the one before);
4. reordering: with probability ``reorder`` a datagram is held back by a
   further ``reorder_ms`` plus a uniform draw in [0, ``reorder_spread_ms``],
   so that later ones overtake it (``reorder`` 1 with a spread delays each
   datagram by its own draw: the order a Wi-Fi or mobile road scrambles);
5. duplication: with probability ``duplicate`` a second copy follows
   ``duplicate_gap_ms`` after the first.
"""

from __future__ import annotations

import random
from typing import Optional

# What a delivery that would tie with the one before it waits beyond it.
_TIE_S = 1e-6

# Parameter name -> (lowest, highest) accepted value.
_LIMITS = {
    "loss": (0.0, 1.0),
    "burst_enter": (0.0, 1.0),
    "burst_exit": (0.0, 1.0),
    "burst_loss": (0.0, 1.0),
    "delay_ms": (0.0, 60000.0),
    "jitter_ms": (0.0, 60000.0),
    "reorder": (0.0, 1.0),
    "reorder_ms": (0.0, 60000.0),
    "reorder_spread_ms": (0.0, 60000.0),
    "duplicate": (0.0, 1.0),
    "duplicate_gap_ms": (0.0, 60000.0),
    "rate_kbps": (0.0, 10_000_000.0),
    "queue_bytes": (0.0, 1 << 30),
}

_DEFAULTS = {
    "loss": 0.0,
    "burst_enter": 0.0,
    "burst_exit": 1.0,
    "burst_loss": 1.0,
    "delay_ms": 0.0,
    "jitter_ms": 0.0,
    "reorder": 0.0,
    "reorder_ms": 20.0,
    "reorder_spread_ms": 0.0,
    "duplicate": 0.0,
    "duplicate_gap_ms": 0.0,
    "rate_kbps": 0.0,  # 0: no rate cap
    "queue_bytes": 64000.0,
}


def validate(params: Optional[dict]) -> dict:
    """Returns the complete parameter set for ``params`` (missing keys take
    their defaults). Raises ValueError for an unknown key, a value that is
    not a number or one outside its range."""
    result = dict(_DEFAULTS)
    for key, value in (params or {}).items():
        if key not in _LIMITS:
            raise ValueError("unknown impairment parameter %r" % (key,))
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError("impairment parameter %r is not a number" % key)
        low, high = _LIMITS[key]
        if not low <= value <= high:  # also refuses NaN
            raise ValueError("impairment parameter %r=%r outside [%s, %s]"
                             % (key, value, low, high))
        result[key] = float(value)
    return result


class Impairment:
    """Decides the fate of each datagram of one participant and direction.

    Not thread-safe: the relay calls it on its loop only. Holds no
    datagrams: the caller keeps them until the delivery times it is given.
    """

    __slots__ = ("params", "_rng", "_bad", "_link_free", "_last_delivery",
                 "stats")

    def __init__(self, params: Optional[dict], seed=0):
        self.params = validate(params)
        self._rng = random.Random(seed)
        self._bad = False
        self._link_free = 0.0
        self._last_delivery = 0.0
        self.stats = {"offered": 0, "offered_bytes": 0, "delivered": 0,
                      "delivered_bytes": 0, "lost_random": 0,
                      "lost_burst": 0, "dropped_queue": 0, "reordered": 0,
                      "duplicated": 0, "delay_ms_sum": 0.0}

    def process(self, now: float, size: int) -> tuple:
        """One datagram of ``size`` bytes arrives at ``now`` (seconds).
        Returns the delivery times in seconds: () when it is lost, two
        times when it is duplicated."""
        p = self.params
        rng = self._rng
        stats = self.stats
        stats["offered"] += 1
        stats["offered_bytes"] += size

        if p["burst_enter"] > 0.0:
            # The state moves first, so a burst starts with the datagram
            # that entered it.
            if self._bad:
                if rng.random() < p["burst_exit"]:
                    self._bad = False
            elif rng.random() < p["burst_enter"]:
                self._bad = True
            if self._bad and rng.random() < p["burst_loss"]:
                stats["lost_burst"] += 1
                return ()
        if p["loss"] > 0.0 and rng.random() < p["loss"]:
            stats["lost_random"] += 1
            return ()

        leave = now
        if p["rate_kbps"] > 0.0:
            bytes_per_s = p["rate_kbps"] * 125.0
            start = self._link_free if self._link_free > now else now
            backlog = (start - now) * bytes_per_s
            if backlog + size > p["queue_bytes"]:
                stats["dropped_queue"] += 1
                return ()
            leave = start + size / bytes_per_s
            self._link_free = leave

        delivery = leave + p["delay_ms"] / 1000.0
        if p["jitter_ms"] > 0.0:
            delivery += rng.uniform(-p["jitter_ms"], p["jitter_ms"]) / 1000.0
            if delivery < leave:
                delivery = leave
        if p["reorder"] > 0.0 and rng.random() < p["reorder"]:
            stats["reordered"] += 1
            held = p["reorder_ms"]
            if p["reorder_spread_ms"] > 0.0:
                held += rng.uniform(0.0, p["reorder_spread_ms"])
            delivery = max(delivery, self._last_delivery) + held / 1000.0
        else:
            # Strictly after the one before: the event loop that runs the
            # deliveries orders equal times arbitrarily, and a datagram held
            # back to its predecessor's time overtook it as often as not.
            if delivery <= self._last_delivery:
                delivery = self._last_delivery + _TIE_S
            self._last_delivery = delivery

        stats["delivered"] += 1
        stats["delivered_bytes"] += size
        # What the delivered ones were held (queue, delay, jitter held back
        # behind earlier ones), against which round trips are judged.
        stats["delay_ms_sum"] += (delivery - now) * 1000.0
        if p["duplicate"] > 0.0 and rng.random() < p["duplicate"]:
            stats["duplicated"] += 1
            return (delivery, delivery + p["duplicate_gap_ms"] / 1000.0)
        return (delivery,)

    def is_passthrough(self) -> bool:
        """True when every datagram would leave at once, unchanged."""
        p = self.params
        return (p["loss"] == 0.0 and p["burst_enter"] == 0.0
                and p["rate_kbps"] == 0.0 and p["delay_ms"] == 0.0
                and p["jitter_ms"] == 0.0 and p["reorder"] == 0.0
                and p["duplicate"] == 0.0)
