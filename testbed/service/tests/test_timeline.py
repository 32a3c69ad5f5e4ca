"""The timeline: whole lines under concurrent emitters, and waiting for an
event from a thread and from a task."""

import asyncio
import io
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from timeline import Timeline  # noqa: E402


class TimelineTest(unittest.TestCase):
    def test_concurrent_emitters_write_whole_numbered_lines(self):
        out = io.StringIO()
        timeline = Timeline(stream=out)
        start = threading.Barrier(8)

        def emitter(n):
            start.wait()
            for i in range(300):
                timeline.emit("load", thread=n, i=i, raw=b"\x00\xff", text="x" * 200)
        threads = [threading.Thread(target=emitter, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        events = [json.loads(line) for line in out.getvalue().splitlines()]
        self.assertEqual(sorted(e["seq"] for e in events), list(range(1, 2401)))
        self.assertEqual(events[0]["raw"], "AP8=")
        # Each emitter's events keep their order.
        for n in range(8):
            self.assertEqual([e["i"] for e in events if e["thread"] == n], list(range(300)))

    def test_waiters_see_kept_and_later_events(self):
        timeline = Timeline(stream=io.StringIO())
        timeline.keep_history()
        timeline.emit("early", n=1)
        self.assertEqual(timeline.wait_for(lambda e: e["kind"] == "early", 0)["n"], 1)
        later = threading.Timer(0.05, timeline.emit, ("late",), {"n": 2})
        later.start()
        self.assertEqual(timeline.wait_for(lambda e: e["kind"] == "late", 5)["n"], 2)
        self.assertIsNone(timeline.wait_for(lambda e: e["kind"] == "never", 0.05))

        async def from_a_task():
            threading.Timer(0.05, timeline.emit, ("from_thread",)).start()
            return await timeline.wait_for_async(lambda e: e["kind"] == "from_thread", 5)
        self.assertIsNotNone(asyncio.run(from_a_task()))

    def test_a_closed_stream_does_not_stop_the_emitter(self):
        out = io.StringIO()
        timeline = Timeline(stream=out)
        out.close()
        self.assertEqual(timeline.emit("after")["kind"], "after")


if __name__ == "__main__":
    unittest.main()
