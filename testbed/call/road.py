"""Which road a call's media took, read from the relay's counters.

A call meant for the private transport passes the same end-to-end checks
whether its media crossed as private datagrams or fell back to RTP, so its
check reads what the relay itself counted: every participant sent its audio
and video as private datagrams, and no media as RTP.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import callfigures  # noqa: E402

RTP_MEDIA = callfigures.MEDIA_KINDS
# What each participant must have sent over the private transport: a call
# without a content share carries people's audio and video.
PRIVATE_MEDIA = ("private_audio", "private_video")


def _packets(kinds, kind):
    entry = kinds.get(kind)
    return entry[0] if isinstance(entry, list) and entry and callfigures._num(entry[0]) else 0


def check_private_road(folder, pids):
    """Failure lines for the participants ``pids`` ({name: pid}) of the call
    in ``folder`` (its relay.jsonl): one whose media the relay never counted
    as private datagrams, or counted as RTP."""
    failures = []
    for name, pid in sorted(pids.items()):
        samples = callfigures.relay_samples(folder, pid)
        if not samples:
            failures.append("%s: the relay counted nothing from it" % name)
            continue
        sent = samples[-1][1].get("in") or {}
        for kind in PRIVATE_MEDIA:
            if _packets(sent, kind) == 0:
                failures.append("%s: sent no %s over the private transport" % (name, kind[len("private_"):]))
        for kind in RTP_MEDIA:
            count = _packets(sent, kind)
            if count:
                failures.append("%s: sent %d %s packets as RTP in a private-transport call" % (name, count, kind))
    return failures
