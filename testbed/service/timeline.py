"""One JSON object per line for everything the service does.

The timeline is what tests and people read to follow a run: each event is a
single line with a wall-clock stamp, a monotonic stamp, the event's kind and
its fields. Lines are written whole under a lock, so threads and asyncio tasks
may emit at once without interleaving.

Tests can subscribe to the events in process (``subscribe``) or wait for one
matching a condition (``wait_for``), which is how they synchronise instead of
sleeping.
"""

import asyncio
import base64
import json
import sys
import threading
import time


def _jsonable(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    return str(value)


class Timeline:
    """Writes events as JSON lines and hands them to in-process listeners."""

    def __init__(self, stream=None, clock=time.time, mono=time.monotonic):
        self._stream = sys.stdout if stream is None else stream
        self._clock = clock
        self._mono = mono
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._listeners = []
        self._history = []
        self._keep = 0
        self._seq = 0

    def emit(self, kind: str, **fields):
        """Records one event; returns the dict written."""
        event = {"t": round(self._clock(), 6), "mono": round(self._mono(), 6),
                 "kind": kind}
        for key, value in fields.items():
            if key not in event:
                event[key] = value
        with self._cond:
            self._seq += 1
            event["seq"] = self._seq
            line = json.dumps(event, default=_jsonable, separators=(",", ":"))
            if self._stream is not None:
                try:
                    self._stream.write(line + "\n")
                    self._stream.flush()
                except (ValueError, OSError):
                    # A closed stdout (the reader went away) must not take
                    # the service down with it.
                    self._stream = None
            if self._keep:
                self._history.append(event)
                if len(self._history) > self._keep:
                    del self._history[: len(self._history) - self._keep]
            listeners = list(self._listeners)
            self._cond.notify_all()
        for listener in listeners:
            try:
                listener(event)
            except Exception:  # a faulty listener must not stop the others
                pass
        return event

    def subscribe(self, listener):
        """Calls ``listener(event)`` for every later event, on the emitter's
        thread. Returns a function that unsubscribes."""
        with self._lock:
            self._listeners.append(listener)

        def unsubscribe():
            with self._lock:
                if listener in self._listeners:
                    self._listeners.remove(listener)
        return unsubscribe

    def keep_history(self, count=10000):
        """Keeps the last ``count`` events in memory for ``wait_for``."""
        with self._lock:
            self._keep = count

    def history(self):
        with self._lock:
            return list(self._history)

    def wait_for(self, predicate, timeout=5.0, since=0):
        """Blocks (thread) until a kept event with seq > ``since`` matches;
        returns it, or None after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self._history:
                    if event["seq"] > since and predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    async def wait_for_async(self, predicate, timeout=5.0, since=0):
        """Asyncio form of ``wait_for``: resolves on the first matching event
        (kept or future) with seq > ``since``; None after ``timeout``."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def listener(event):
            if event["seq"] > since and predicate(event):
                loop.call_soon_threadsafe(
                    lambda: future.done() or future.set_result(event))

        unsubscribe = self.subscribe(listener)
        try:
            for event in self.history():
                if event["seq"] > since and predicate(event):
                    return event
            try:
                return await asyncio.wait_for(future, timeout)
            except asyncio.TimeoutError:
                return None
        finally:
            unsubscribe()

    @property
    def seq(self):
        with self._lock:
            return self._seq
