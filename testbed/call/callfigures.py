#!/usr/bin/python3
"""Figures and a plot of one impaired-call scenario's output folder.

    callfigures.py S [--plot S/plot.png] [--json]

S holds scenario.json (name, parties, schedule of impairments, plan),
relay.jsonl (the relay's counters), machine.jsonl and one folder a
participant (pN/: timeline.jsonl, speaker.wav + side file, proc.jsonl,
sdk-log/veskSdk.log). Any of them may be missing or cut short (a host that
crashed): the figures that need it come out null. Without scenario.json the
plan is taken from a run_call summary.json when there is one.

Prints a short table (or, with --json, one JSON line a participant and one
for the scenario).
"""

import argparse
import bisect
import json
import math
import os
import re
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import analysis  # noqa: E402

SETTLE_MS = 3000.0
FREEZE_MS = 500.0
LONG_FREEZE_MS = 1000.0
# After an outage the link is given this long to bring media back; freezes
# and audio that start within it are judged by the recovery instead.
RECOVERY_MS = 2000.0
# Video counts as back once new frames come without a gap over FREEZE_MS
# for this long.
STEADY_MS = 2000.0
# After an outage the picture is current once every frame for this long
# shows at most this latency; the replay rate is the most new frames shown
# in any second of this long after the link's return, and the send burst
# the highest second of sending then against the mean of this long before
# the outage.
CURRENT_LATENCY_MS = 300.0
CURRENT_HOLD_MS = 1000.0
AFTER_OUTAGE_MS = 3000.0
BEFORE_OUTAGE_MS = 5000.0
AUDIO_WINDOW_MS = 10
# A window is clean when the fitted tone is within this of the sent level and
# what the fit leaves is this far below the window's energy.
AUDIO_LEVEL_DB = 6.0
AUDIO_RESIDUAL_DB = 20.0
# Audio is judged from this long after both sides are connected, and not in
# this long after a mute or unmute, nor this long before either side leaves
# (the tone is still on its way, or already cut, around those instants).
AUDIO_START_MS = 1000.0
# Concealment and latency are also given per span of this long (from the
# call's origin): a call's share hides whether the audio broke at a drop, at
# later queues or at a cap's end.
BY_SPAN_MS = 5000.0
AUDIO_CHANGE_MS = 300.0
AUDIO_END_MS = 300.0
MEDIA_KINDS = ("audio", "video", "content_audio", "content_video")
CAP_HOLD_S = 3.0
CAP_BASELINE_S = 10.0
CAP_RETURN_SHARE = 0.8
# The rate a cap meets: the 1-s rates this long before it comes. When none
# of them is above the cap, nothing had to adapt to it.
CAP_BEFORE_S = 2.0
# Under a cap, the conversation's figures count from this long after it
# starts (the senders' fall and the queue it leaves take that), over 1-s
# windows for the frame rate; a stream that rendered nothing for longer than
# UNSHOWN_GAP_MS was taken off the layout, not frozen (the freeze checks
# catch a frozen one), and its windows in that gap do not count.
CAP_SETTLE_MS = 5000.0
FPS_WINDOW_MS = 1000.0
UNSHOWN_GAP_MS = 2000.0
SOAK_FROM_MS = 5 * 60000.0
SOAK_SHORT_FROM_MS = 10000.0
SOAK_SHORT_CALL_MS = 2 * 60000.0
SOAK_FLOOR_WINDOW_MS = 5 * 60000.0
# A host whose threads, while runnable, waited for a core this share of the
# time or more (as long as they ran) is starved by the machine: what its
# call shows then is the machine's load as much as the network's (on a
# machine with cores to spare the share stays under a tenth).
STARVED_WAIT_SHARE = 0.5
# Threads and descriptors stay flat within this share of their floor.
FLAT_SHARE = 0.05
# Resident memory stays flat while its floor grows less than this an hour
# (the soak's goal), at the rate the judged stretch shows: a share of the
# floor would let a call host's 100-140 MiB grow 5-7 MiB in any stretch.
FLAT_RSS_KIB_PER_HOUR = 1024
FLAT_LOG_BYTES_PER_MIN = 1 << 20
WAV_CHUNK_SECONDS = 60
CDR_MARK = analysis.CDR_MARK
RTCP_MARK = "RTCP send:"
FEC_MARK = "KZFECRecvProcessor recovered="
FEC_NOTE = "RTP calls: no counter in the SDK's output"


# ---- reading ----

def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return None
    return value


def _read_jsonl(path):
    """Object lines of a JSON-lines file in order (empty when missing)."""
    return analysis.read_timeline(path)


def _num(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _round(value, digits=3):
    return None if value is None else round(float(value), digits)


def scenario_info(folder):
    """scenario.json, completed from what the folder holds: the parties (its
    pN/ folders) and the plan (a run_call summary.json)."""
    info = _read_json(os.path.join(folder, "scenario.json"))
    info = dict(info) if isinstance(info, dict) else {}
    if not isinstance(info.get("plan"), dict):
        summary = _read_json(os.path.join(folder, "summary.json"))
        info["plan"] = summary.get("plan") if isinstance(summary, dict) and isinstance(summary.get("plan"), dict) \
            else {}
    names = set(info["plan"]) | {n for n in (info.get("pids") or {})}
    try:
        names |= {n for n in os.listdir(folder) if re.fullmatch(r"p\d+", n)
                  and os.path.isdir(os.path.join(folder, n))}
    except OSError:
        pass
    info["names"] = sorted(names, key=lambda n: (len(n), n))
    info.setdefault("name", os.path.basename(os.path.normpath(folder)))
    info["schedule"] = [e for e in (info.get("schedule") or []) if isinstance(e, dict) and _num(e.get("mono_ms"))]
    info["schedule"].sort(key=lambda e: e["mono_ms"])
    info.setdefault("pids", {})
    return info


class Host:
    """What one participant's folder holds, read once."""

    def __init__(self, folder, name):
        self.name = name
        self.folder = os.path.join(folder, name)
        self.events = _read_jsonl(os.path.join(self.folder, "timeline.jsonl"))
        self.start, self.end = analysis.call_span(self.events)
        self.hung_up = self.start is not None and any(
            e.get("ev") == "onCallStateChanged" and e.get("state") == analysis.IDLE
            and e.get("mono_ms", 0) > self.start for e in self.events)
        self.actions = [(e["mono_ms"], e.get("op")) for e in self.events
                        if e.get("ev") == "action" and _num(e.get("mono_ms"))]


# ---- video ----

def _source_owners(events):
    """{source: (display name, uri, content)} from the stream lists."""
    owners = {}
    for e in events:
        if e.get("ev") != "onVideoStreamsChanged":
            continue
        for s in e.get("streams") or []:
            if isinstance(s, dict) and s.get("source"):
                owners[str(s["source"])] = (s.get("name") or "", s.get("uri") or "", bool(s.get("content")))
    return owners


def _party_of(owner, plan, source):
    """The party whose stream this is: by display name, by account number
    (user id 1000 + index), by a "Participant N" name, else the source."""
    name, uri, _ = owner
    for party, p in plan.items():
        if name and p.get("display_name") == name:
            return party
    user = str(uri).split("@")[0].split(":")[-1]
    for party, p in plan.items():
        if isinstance(p.get("index"), int) and user == str(1000 + p["index"]):
            return party
    m = re.fullmatch(r"Participant (\d+)", name or "")
    if m:
        return "p" + m.group(1)
    if re.fullmatch(r"100\d|10[1-9]\d", user or ""):
        return "p%d" % (int(user) - 1000)
    return "source:" + source


def frames_by_sender(events, plan):
    """{party: [(mono_ms, counter, latency_ms)]} of remote people video
    (content shares left out), in time order."""
    owners = _source_owners(events)
    out = {}
    for e in events:
        if e.get("ev") != "frame" or not _num(e.get("mono_ms")):
            continue
        source = str(e.get("source"))
        owner = owners.get(source, ("", "", False))
        if e.get("content") or owner[2]:
            continue
        party = _party_of(owner, plan, source)
        # The picture carries the low 32 bits of the capture time.
        latency = ((e["mono_ms"] - e["capture_ms"] + (1 << 31)) % (1 << 32) - (1 << 31)
                   if _num(e.get("capture_ms")) else None)
        counter = e.get("counter") if isinstance(e.get("counter"), int) else None
        out.setdefault(party, []).append((float(e["mono_ms"]), counter, latency))
    for frames in out.values():
        frames.sort(key=lambda f: f[0])
    return out


def new_frame_times(frames):
    """Times of the frames that show a picture not shown before (a frame
    without a readable counter counts as new)."""
    seen, times = set(), []
    for mono, counter, _ in frames:
        if counter is None or counter not in seen:
            times.append(mono)
            if counter is not None:
                seen.add(counter)
    return times


def _gaps(times, begin, end):
    """The gaps [a, b] between successive instants, with ``begin`` and
    ``end`` as bounds (a gap is clipped to them)."""
    points = [begin] + [t for t in times if begin < t < end] + [end]
    return [(a, b) for a, b in zip(points, points[1:]) if b > a]


def _cut(gaps, off):
    """``gaps`` less the ``off`` spans: what is left of each, in pieces."""
    out = []
    for a, b in gaps:
        pieces = [(a, b)]
        for x, y in off:
            pieces = [p for c, d in pieces for p in ((c, min(d, x)), (max(c, y), d)) if p[1] > p[0]]
        out.extend(pieces)
    return out


def _overlap_ms(a, b, off):
    """How much of [a, b] the ``off`` spans cover (they do not overlap)."""
    return sum(max(0.0, min(b, y) - max(a, x)) for x, y in off)


def video_figures(frames, begin, end, settle_ms=SETTLE_MS, excluded=(), off=()):
    """Figures of one sender's video at one receiver over [begin, end]
    (``begin``: both connected). Freezes that start within an ``excluded``
    span (an outage and the time given to recover from it) are left out of
    the "outside outages" figures. The ``off`` spans, in which the relay
    did not forward the stream to the receiver on purpose (its link could
    not carry it), are no freeze and no time of its frame rate after the
    settling."""
    if begin is None or end is None or end <= begin:
        return None
    during = [f for f in frames if begin <= f[0] <= end]
    new = new_frame_times(during)
    settled = begin + settle_ms
    span_s = (end - begin) / 1000.0
    after_s = max(end - settled - _overlap_ms(settled, end, off), 0) / 1000.0
    # Before the first frame nothing froze; after it, from the last new
    # frame to the end is a freeze as any other.
    freezes = _cut(_gaps(new, new[0], end), off) if new else []
    late = _cut(_gaps(new, settled, end), off) if end > settled else []
    # A freeze that starts with an excluded span (its last picture came
    # just before the outage) is the outage's too.
    outside = [(a, b) for a, b in late if not any(x - FREEZE_MS <= a < y for x, y in excluded)]
    latency = [f[2] for f in during if f[2] is not None]
    return {
        "frames": len(during),
        "new_frames": len(new),
        "first_frame_ms": _round(new[0] - begin, 1) if new else None,
        "relay_off_ms": _round(_overlap_ms(begin, end, off), 1),
        "fps": _round(len(during) / span_s) if span_s > 0 else None,
        "fps_after_settle": _round(sum(1 for f in during if f[0] >= settled) / after_s) if after_s > 0 else None,
        "longest_freeze_ms": _round(max((b - a for a, b in freezes), default=0.0), 1) if new else None,
        "freezes_over_500ms": sum(1 for a, b in freezes if b - a > FREEZE_MS),
        "freezes_over_1s_after_settle": sum(1 for a, b in late if b - a > LONG_FREEZE_MS),
        "longest_freeze_after_settle_ms": _round(max((b - a for a, b in late), default=0.0), 1) if late else None,
        "longest_freeze_outside_outages_ms": (_round(max((b - a for a, b in outside), default=0.0), 1)
                                              if late else None),
        "freezes_over_1s_outside_outages": sum(1 for a, b in outside if b - a > LONG_FREEZE_MS),
        "settle": {"frames": sum(1 for f in during if f[0] < settled),
                   "longest_freeze_ms": _round(max((b - a for a, b in _cut(_gaps(new, begin, min(settled, end)), off)),
                                                   default=0.0), 1)},
        "latency_ms": {"p50": _round(analysis.percentile(latency, 50), 1),
                       "p95": _round(analysis.percentile(latency, 95), 1)},
        "_freezes": [(a, b) for a, b in freezes if b - a > FREEZE_MS],
    }


# ---- audio ----

def refine_frequencies(path, frequencies, segment=1 << 17, max_segments=16):
    """Each tone's frequency as the whole file's spectrum has it: the peak
    within 5 % of the nominal one, averaged over up to ``max_segments``
    segments spread over the file."""
    with wave.open(path, "rb") as w:
        total, rate = w.getnframes(), w.getframerate()
        if total < 1024:
            return list(frequencies)
        size = min(segment, total)
        starts = np.linspace(0, total - size, num=min(max_segments, max(1, total // size))).astype(int)
        power = None
        taper = np.hanning(size)
        for start in starts:
            w.setpos(int(start))
            raw = w.readframes(size)
            s = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
            s = s[:len(s) - len(s) % w.getnchannels()].reshape(-1, w.getnchannels()).mean(axis=1)
            if len(s) < size:
                continue
            p = np.abs(np.fft.rfft(s * taper)) ** 2
            power = p if power is None else power + p
    if power is None:
        return list(frequencies)
    bin_hz = rate / float(size)
    out = []
    for f in frequencies:
        lo, hi = max(1, int(f * 0.95 / bin_hz)), min(len(power) - 1, int(f * 1.05 / bin_hz) + 1)
        if hi <= lo:
            out.append(f)
            continue
        k = lo + int(np.argmax(power[lo:hi]))
        a, b, c = (math.log(max(power[i], 1e-30)) for i in (k - 1, k, k + 1))
        denom = a - 2 * b + c
        out.append((k + (0.5 * (a - c) / denom if denom != 0 else 0.0)) * bin_hz)
    return out


def tone_fit(path, frequencies, levels_db, window_ms=AUDIO_WINDOW_MS, markers=()):
    """Per window of ``window_ms``: (first sample, clean per tone). All tones
    are fitted together by least squares of a sine and cosine at each
    frequency, with the senders' ``markers`` (frequencies that come and go,
    not judged); a tone is clean in a window when its fitted level is within
    6 dB of ``levels_db`` and the residual is 20 dB under the window's
    energy."""
    rate, blocks = analysis.wav_blocks(path, WAV_CHUNK_SECONDS)
    size = int(rate * window_ms / 1000)
    t = np.arange(size) / float(rate)
    basis = np.column_stack([fn(2 * math.pi * f * t) for f in list(frequencies) + list(markers)
                             for fn in (np.sin, np.cos)])
    solve = np.linalg.pinv(basis)
    expected = np.asarray(levels_db, dtype=np.float64)
    starts, clean, carry, offset = [], [], np.zeros(0), 0
    for block in blocks:
        data = np.concatenate([carry, block])
        whole = len(data) // size
        if whole:
            x = data[:whole * size].reshape(whole, size)
            coef = x @ solve.T
            residual = np.sum((x - coef @ basis.T) ** 2, axis=1)
            energy = np.sum(x ** 2, axis=1)
            amp = np.sqrt(coef[:, 0:2 * len(frequencies):2] ** 2 + coef[:, 1:2 * len(frequencies):2] ** 2)
            level = 20 * np.log10(np.maximum(amp, 1e-10))
            quiet = residual <= energy * 10 ** (-AUDIO_RESIDUAL_DB / 10.0)
            ok = (np.abs(level - expected) <= AUDIO_LEVEL_DB) & (quiet & (energy > 0))[:, None]
            starts.extend(offset + i * size for i in range(whole))
            clean.append(ok)
        carry = data[whole * size:]
        offset += whole * size
    clean = np.concatenate(clean) if clean else np.zeros((0, len(frequencies)), dtype=bool)
    return rate, starts, clean


def _muted_spans(actions, end):
    """[(from, to)] of mono ms during which a sender was muted."""
    spans, since = [], None
    for mono, op in sorted(actions, key=lambda a: a[0]):
        if op == "mute" and since is None:
            since = mono
        elif op == "unmute" and since is not None:
            spans.append((since, mono))
            since = None
    if since is not None:
        spans.append((since, end))
    return spans


def audio_figures(times, clean, begin, end, actions, window_ms=AUDIO_WINDOW_MS, excluded=(), origin=None):
    """Concealment share and longest gap of one tone: ``times`` the windows'
    mono ms, ``clean`` whether each is clean; judged over [begin, end]
    outside mutes, changes and the ``excluded`` spans (outages and their
    recovery time). With ``origin`` (mono ms) also the share per BY_SPAN_MS
    from it: "by_span" [[span start s, share]] of the spans judged."""
    if begin is None or end is None or not len(times):
        return None
    lo, hi = begin + AUDIO_START_MS, end - AUDIO_END_MS
    muted = _muted_spans(actions, end) + list(excluded)
    changes = [mono for mono, op in actions if op in ("mute", "unmute")]
    counted, bad, longest, run, prev = 0, 0, 0.0, 0.0, None
    spans = {}
    for t, ok in zip(times, clean):
        use = (lo <= t and t + window_ms <= hi
               and not any(a <= t + window_ms and t < b for a, b in muted)
               and not any(c <= t + window_ms and t < c + AUDIO_CHANGE_MS for c in changes))
        # A run of bad windows ends at any window not judged or not next to
        # the one before (playing skipped ahead there).
        if not use or (prev is not None and abs(t - prev - window_ms) > 1.0):
            run = 0.0
        prev = t
        if not use:
            continue
        counted += 1
        if origin is not None:
            span = spans.setdefault(math.floor((t - origin) / BY_SPAN_MS), [0, 0])
            span[0] += 1
            span[1] += 0 if ok else 1
        if ok:
            run = 0.0
        else:
            bad += 1
            run += window_ms
            longest = max(longest, run)
    out = {"windows": counted,
           "concealment_share": _round(bad / float(counted), 4) if counted else None,
           "longest_gap_ms": _round(longest, 1) if counted else None}
    if origin is not None:
        out["by_span"] = [[_round(k * BY_SPAN_MS / 1000.0, 1), _round(b / float(n), 4)]
                          for k, (n, b) in sorted(spans.items())]
    return out


def latency_by_span(pairs, origin):
    """[[span start s, audio latency median, video latency median]] per
    BY_SPAN_MS from ``origin`` (mono ms) of lip sync's pairs (played mono ms,
    audio ms, video ms)."""
    spans = {}
    for played, audio, video in pairs:
        spans.setdefault(math.floor((played - origin) / BY_SPAN_MS), []).append((audio, video))
    return [[_round(k * BY_SPAN_MS / 1000.0, 1), _round(analysis.percentile([a for a, _ in v], 50), 1),
             _round(analysis.percentile([b for _, b in v], 50), 1)] for k, v in sorted(spans.items())]


def first_clean_after(times, clean, at):
    for t, ok in zip(times, clean):
        if t >= at and ok:
            return t
    return None


def steady_after(new, at, end, hold_ms=STEADY_MS, gap_ms=FREEZE_MS):
    """The first new frame at or after ``at`` from which new frames keep
    coming with no gap over ``gap_ms`` for ``hold_ms`` (or until ``end``,
    the end of the call); None when there is none."""
    times = [t for t in new if t >= at]
    for i, t in enumerate(times):
        j = i
        while j + 1 < len(times) and times[j + 1] <= t + hold_ms and times[j + 1] - times[j] <= gap_ms:
            j += 1
        reach = end if t + hold_ms > end else t + hold_ms
        if reach - times[j] <= gap_ms:
            return t
    return None


def current_after(frames, at, end, latency_ms=CURRENT_LATENCY_MS, hold_ms=CURRENT_HOLD_MS):
    """The first frame at or after ``at`` from which every frame for
    ``hold_ms`` (or until ``end``) shows at most ``latency_ms`` of latency;
    None when there is none. Frames without a latency do not count."""
    timed = [(t, lat) for t, _, lat in frames if t >= at and lat is not None]
    for i, (t, lat) in enumerate(timed):
        if lat > latency_ms:
            continue
        later = [x for x in timed[i:] if x[0] <= min(t + hold_ms, end)]
        if all(x[1] <= latency_ms for x in later):
            return t
    return None


def peak_rate(times, begin, span_ms, window_ms=1000.0):
    """The most of ``times`` in any ``window_ms`` that starts at one of
    them within [begin, begin + span_ms], per second."""
    inside = [t for t in times if begin <= t <= begin + span_ms + window_ms]
    best = 0
    for i, t in enumerate(inside):
        if t > begin + span_ms:
            break
        best = max(best, sum(1 for u in inside[i:] if u < t + window_ms))
    return best * 1000.0 / window_ms


def send_burst(series, start_s, end_s, before_s=BEFORE_OUTAGE_MS / 1000.0, after_s=AFTER_OUTAGE_MS / 1000.0):
    """(mean kbit/s over ``before_s`` up to the outage, highest second
    within ``after_s`` of its end, their ratio); None where a figure is
    missing."""
    before = [v for t, v in series if start_s - before_s < t <= start_s]
    after = [v for t, v in series if end_s < t <= end_s + after_s + 1.0]
    mean = sum(before) / len(before) if before else None
    peak = max(after) if after else None
    return mean, peak, (peak / mean if mean and peak is not None else None)


def _window_times(folder, rate, starts):
    """Each window's mono ms, as analysis.sample_clock maps samples, done
    for all windows at once: the clock jumps at each resync point."""
    side = _read_json(os.path.join(folder, "speaker.wav.json")) or {}
    base = side.get("start_mono_ms")
    if base is None:
        return None
    points = sorted((r["sample"], r["mono_ms"]) for r in side.get("resync", [])
                    if isinstance(r, dict) and "sample" in r and "mono_ms" in r)
    s = np.asarray(starts, dtype=np.float64)
    times = base + s * 1000.0 / rate
    for sample, ms in points:
        times = np.where(s >= sample, ms + (s - sample) * 1000.0 / rate, times)
    return times


# ---- logs ----

def sdk_log_lines(folder):
    """The lines of host ``folder``'s SDK log; none where it has no log."""
    try:
        f = open(os.path.join(folder, "sdk-log", "veskSdk.log"), encoding="utf-8", errors="replace")
    except OSError:
        return
    with f:
        yield from f


def read_sdk_log(folder):
    """(the last CDR as a dict or None, {(type, name): RTCP counts}, packets
    the private transport's FEC rebuilt or None). Each RTCP line counts what
    its session sent and received since the line before, so a session's
    lines add up to its counts of the call; each FEC line gives its socket's
    count so far."""
    path = os.path.join(folder, "sdk-log", "veskSdk.log")
    cdr, rtcp, fec = None, {}, {}
    try:
        f = open(path, encoding="utf-8", errors="replace")
    except OSError:
        return None, {}, None
    with f:
        for line in f:
            if FEC_MARK in line:
                found = re.search(r"recovered=(\d+).*socketid=(\d+)", line)
                if found:
                    fec[found.group(2)] = int(found.group(1))
            elif CDR_MARK in line:
                value = analysis.cdr_of_line(line)
                if value is not None:
                    cdr = value
            elif RTCP_MARK in line:
                body = line[line.find(RTCP_MARK) + len(RTCP_MARK):]
                session = re.search(r"type=(\d+),\s*name=(\d+)", body)
                send, _, recv = body.partition("recv:")
                counts = rtcp.setdefault(session.groups() if session else ("?", "?"), {})
                # A session's first line covers the call's start, before the
                # call record has a figure of any stream to count from.
                settled = "lines" in counts
                counts["lines"] = counts.get("lines", 0) + 1
                for side, text in (("send", send), ("recv", recv)):
                    for key, value in re.findall(r"(\w+)=(\d+)", text):
                        if key in ("nack", "retrans"):
                            counts[side + "_" + key] = counts.get(side + "_" + key, 0) + int(value)
                            if settled and side == "send" and key == "retrans":
                                counts["send_retrans_settled"] = counts.get("send_retrans_settled", 0) + int(value)
    return cdr, rtcp, (sum(fec.values()) if fec else None)


# Each 2-second statistics summary logs what the receive streams got and
# lost over its period, with the period's end on the platform clock.
RECEIVE_COUNTS = re.compile(r"mediaStatisitcs receive at=(\d+) audio lost=(\d+) received=(\d+) "
                            r"video lost=(\d+) received=(\d+)")


def receive_counts(folder):
    """[(end mono ms, lost, received)] of every summary period the SDK's
    log of host ``folder`` holds, audio and video together."""
    out = []
    for line in sdk_log_lines(folder):
        found = RECEIVE_COUNTS.search(line) if "mediaStatisitcs receive" in line else None
        if found:
            at, audio_lost, audio_got, video_lost, video_got = (int(v) for v in found.groups())
            out.append((float(at), audio_lost + video_lost, audio_got + video_got))
    return out


def _dig(record, *keys):
    for key in keys:
        if not isinstance(record, dict):
            return None
        record = record.get(key)
    return record


def _requests_sent(ret):
    """Retransmission requests a receiver sent: RTCP's count, or over the
    private transport (whose requests are its own messages, not RTCP) the
    call record's."""
    if not ret.get("rtcp_send_retrans") and _num(ret.get("retransReq")):
        return ret["retransReq"]
    return ret.get("rtcp_send_retrans")


def retransmission_figures(cdr, rtcp):
    video = _dig(cdr, "media", "video") or {}
    out = {key: video.get(key) if _num(video.get(key)) else None
           for key in ("retransReq", "retransRecv", "retransWork", "totalSendRetrans")}
    for key in ("send_nack", "send_retrans", "recv_nack", "recv_retrans"):
        values = [c[key] for c in rtcp.values() if key in c]
        out["rtcp_" + key] = sum(values) if values else None
    # What the sessions sent after their first line: the call record counts
    # from its second look at a stream, so a burst at the call's start (a
    # capped link's first key frames) is in RTCP's figures only.
    values = [c.get("send_retrans_settled", 0) for c in rtcp.values() if "send_retrans" in c]
    out["rtcp_send_retrans_settled"] = sum(values) if values else None
    return out


# ---- network ----

def relay_samples(folder, pid):
    """[(mono_ms, counters of this participant)] from relay.jsonl."""
    if pid is None:
        return []
    out = []
    for line in _read_jsonl(os.path.join(folder, "relay.jsonl")):
        if not _num(line.get("mono_ms")) or not isinstance(line.get("counters"), dict):
            continue
        for conf in line["counters"].values():
            if isinstance(conf, dict) and isinstance(conf.get(str(pid)), dict):
                out.append((float(line["mono_ms"]), conf[str(pid)]))
                break
    return out


def _media_bytes(counters, direction):
    kinds = counters.get(direction) or {}
    values = [kinds[k][1] for k in MEDIA_KINDS if isinstance(kinds.get(k), list) and len(kinds[k]) > 1]
    return sum(values) if values else None


def _impairment(counters, direction, key):
    stats = (counters.get("impairment") or {}).get(direction)
    if not isinstance(stats, dict):
        return None
    if key == "lost":
        parts = [stats.get(k) for k in ("lost_random", "lost_burst", "dropped_queue")]
        return sum(p for p in parts if _num(p)) if any(_num(p) for p in parts) else None
    return stats.get(key) if _num(stats.get(key)) else None


def rate_series(samples, value, origin, scale=8.0 / 1000.0):
    """[(s from ``origin``, per-second rate)] of a cumulative counter;
    intervals where the counter is missing or went back are left out."""
    out = []
    for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
        a, b = value(c0), value(c1)
        if a is None or b is None or b < a or t1 <= t0:
            continue
        out.append(((t1 - origin) / 1000.0, (b - a) * scale * 1000.0 / (t1 - t0)))
    return out


def step_points(series, width=1.0):
    """(times, values) that a step plot drawn ``where="pre"`` shows as each
    value over the ``width`` seconds that end at its time, the first one
    too; where samples are missing (no impairment counters before it began,
    a counter reset when it changed), a gap, so that a value is not drawn
    back over the missing seconds."""
    times, values = [], []
    for t, v in series:
        if not times or t - times[-1] > 1.5 * width:
            times.append(t - width)
            values.append(math.nan)
        times.append(t)
        values.append(v)
    return times, values


def loss_series(samples, direction, origin):
    out = []
    for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
        lost = [_impairment(c, direction, "lost") for c in (c0, c1)]
        offered = [_impairment(c, direction, "offered") for c in (c0, c1)]
        if None in lost or None in offered or offered[1] <= offered[0] or lost[1] < lost[0]:
            continue
        out.append(((t1 - origin) / 1000.0, (lost[1] - lost[0]) / float(offered[1] - offered[0])))
    return out


# What a client asks of the others' streams and what the relay's rate
# policy asks of its own, by the relay's feedback counters: audio redundancy
# requests, key-frame requests (FIR or PLI) and TMMBRs the client sent, and
# TMMBRs the relay sent it. Each must stay at a few per second and stream
# under any impairment (a client once sent one redundancy request per
# received audio packet, key-frame requests at 4-15 per second under a
# cap), judged as the most over any REQUEST_WINDOW_MS.
REQUEST_KINDS = (("redundancy", ("arr",), "audio redundancy requests"),
                 ("key_frame", ("fir", "pli"), "key-frame requests"),
                 ("tmmbr", ("tmmbr",), "TMMBRs"),
                 ("tmmbr_received", ("tmmbr_sent",), "TMMBRs from the relay"))
REQUEST_WINDOW_MS = 5000.0
REQUESTS_PER_S = 3.0
# The SDK's log: what it writes per minute once the call runs.
LOG_BYTES_PER_MIN = 2000000


def request_rates(samples, streams):
    """{kind: the most requests per second and stream over any
    REQUEST_WINDOW_MS (over the whole span when shorter)} from relay
    ``samples`` of one participant; ``streams``: what the requests are
    about (the streams it receives; the relay's TMMBRs are about its own,
    one). None for a kind without samples."""
    out = {}
    for key, names, _ in REQUEST_KINDS:
        counts = []
        for t, c in samples:
            feedback = c.get("feedback") if isinstance(c, dict) else None
            if isinstance(feedback, dict):
                counts.append((t, sum(feedback.get(n, 0) for n in names if _num(feedback.get(n)))))
        per = 1 if key == "tmmbr_received" else max(int(streams), 1)
        spans = []
        for i, (t1, n1) in enumerate(counts):
            # From the latest sample at least a window before this one.
            before = [(t0, n0) for t0, n0 in counts[:i] if t1 - t0 >= REQUEST_WINDOW_MS]
            if before:
                spans.append((before[-1], (t1, n1)))
        if not spans and len(counts) > 1 and counts[-1][0] > counts[0][0]:
            spans.append((counts[0], counts[-1]))
        rates = [(n1 - n0) * 1000.0 / (t1 - t0) / per for (t0, n0), (t1, n1) in spans if n1 >= n0]
        out[key] = _round(max(rates), 2) if rates else None
    return out


def host_statistics(events, start, end):
    """The network figures the host's statistics give after the settling
    time: the median of each over the records (None without records)."""
    if start is None:
        return {}
    records = [e for e in events if e.get("ev") == "stats" and _num(e.get("mono_ms"))
               and start + SETTLE_MS <= e["mono_ms"] <= (end if end is not None else e["mono_ms"])]
    out = {}
    for key, name in (("rtt", "rtt_ms"), ("rxJitter", "rx_jitter_ms"), ("txJitter", "tx_jitter_ms"),
                      ("rxLost", "rx_lost"), ("txLost", "tx_lost")):
        values = sorted(v for e in records for v in analysis._find_numbers(e.get("stats"), key))
        out[name] = values[len(values) // 2] if values else None
    return out


def scenario_jitter_ms(schedule):
    """The largest random delay spread the scenario applied, in ms."""
    return max((e["params"].get("jitter_ms", 0) for e in schedule if isinstance(e.get("params"), dict)), default=0)


# The IP and UDP headers the SDK counts with every packet it sends or
# receives; the relay's counters hold the datagrams without them.
WIRE_HEADER_BYTES = 28
# The statistics' rates are in units of 1024 bit/s.
STATS_UNIT_KBIT = 1.024
# A stream the relay carried less than this on average (kbit/s) over the
# judged span has no rate to judge (muted, not sent, not asked for).
STATS_MIN_KBPS = 20.0
STATS_RATE_SHARE = 0.20
STATS_LOSS_POINTS = 3.0
STATS_RTT_MS = 20.0
# On a road the relay does not delay, the round trip is the hosts' own
# handling of the reports: a sanitizer build on a busy machine took 37 ms
# over every record of a short call (a release build 2 ms). Only a figure
# beyond this is wrong there (a unit or clock fault).
STATS_RTT_UNDELAYED_MS = 100.0
# Every record's round trip, not only the lower quartile, stays near the
# road: one may carry a report that waited behind a stalled host of a
# sanitizer build on a busy machine (977 ms on a road the relay held 102 ms,
# while the two-party call beside it showed 5.6 frames/s), none seconds.
STATS_RTT_RECORD_MS = 1000.0
STATS_FPS = 5.0
STATS_FPS_SHARE = 0.25
STATS_MIN_RECORDS = 3
# A record's loss is that of its last half second: fewer records than this
# do not average to within a few points of the road's (an outage leaves
# too few around it).
STATS_LOSS_RECORDS = 8
# The host's loss figure is that of one interval of the bandwidth estimate
# (half a second) at each record: a sample of a few hundred packets in a
# call, whose mean lies within 3 points of a 10 % road only now and then
# (at 40 packets an interval, 12 records: a standard error of 1.4 points,
# besides the estimate's rounding down to a whole percent). The summaries'
# counts cover every packet of every period; the records are held to the
# road within what their own sample allows (STATS_LOSS_SIGMAS standard
# errors of a truthful sample, never less than STATS_LOSS_POINTS).
STATS_LOSS_INTERVAL_MS = 500.0
STATS_LOSS_SIGMAS = 3.0
# Three summary periods (6 s) hold hundreds of packets: enough to judge the
# counts in a short CI call, where too few records are left to judge them.
STATS_LOSS_PERIODS = 3
# RTP media only: the private transport's datagrams carry its FEC, probes
# and messages on the same channels, which the relay cannot tell apart, so
# its rates are not judged.
STATS_KINDS = {"audio": ("audio",), "video": ("video",)}
RATE_ALARM = "ALARM_VIDEO_TX_RTP_EXCEED_BW"


def _interpolated(samples, mono, value):
    """A cumulative counter of relay samples at ``mono`` (linear between
    the samples around it); None outside them or where one lacks it."""
    times = [t for t, _ in samples]
    i = bisect.bisect_left(times, mono)
    if i < len(samples) and times[i] == mono:
        return value(samples[i][1])
    if i == 0 or i >= len(samples):
        return None
    (t0, c0), (t1, c1) = samples[i - 1], samples[i]
    a, b = value(c0), value(c1)
    if a is None or b is None:
        return None
    return a + (b - a) * (mono - t0) / (t1 - t0)


def _wire_bits(counters, direction, kinds):
    """Bits of media ``kinds`` the relay counted in ``direction`` ("in":
    from the participant, "out": to it), with the headers the SDK counts."""
    d = counters.get(direction) or {}
    entries = [d[k] for k in kinds if isinstance(d.get(k), list) and len(d[k]) > 1]
    return sum(8.0 * (e[1] + WIRE_HEADER_BYTES * e[0]) for e in entries) if entries else 0.0


def _path(samples, direction, key, spans):
    """What the relay's impairment did on one direction over the judged
    ``spans`` (the sample intervals whose middle lies in one): "loss" (%, of
    what was offered) or "delay" (mean ms a delivered datagram was held); 0
    where nothing was impaired, None without samples there. An interval
    whose counters went back (the impairment was set anew) is left out."""
    part, whole = ("lost", "offered") if key == "loss" else ("delay_ms_sum", "delivered")
    num = den = 0.0
    seen = False
    for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
        middle = (t0 + t1) / 2.0
        if not any(a <= middle <= b for a, b, _ in spans):
            continue
        n0, n1 = (_impairment(c, direction, part) or 0 for c in (c0, c1))
        d0, d1 = (_impairment(c, direction, whole) or 0 for c in (c0, c1))
        seen = True
        if n1 < n0 or d1 < d0:
            continue
        num, den = num + n1 - n0, den + d1 - d0
    if not seen:
        return None
    if den <= 0:
        return 0.0
    return 100.0 * num / den if key == "loss" else num / den


def _stats_sum(stats, section, key):
    entries = _dig(stats, "people", section)
    if not isinstance(entries, list):
        return None
    values = [e.get(key) for e in entries if isinstance(e, dict) and _num(e.get(key))]
    return values


def statistics_against_relay(events, begin, end, own, others, excluded=(), shown=None, counts=None,
                             shown_there=None, private=False):
    """The host's statistics records against what the relay measured, over
    the records that cover time from the settling time to ``end`` and touch
    no ``excluded`` span (an outage and its recovery: no figure is defined
    there). ``own``, ``others``: relay samples of this participant and of
    each other one. Rates in kbit/s as [host, relay]; the send and receive
    loss (%) and the round trip (ms) as [host, what the relay's impairment
    gave the road; the round trip's lower quartile]; the median frame rates
    the host reports per stream sent and received, and with ``shown``
    ({sender: [(mono_ms, counter, latency)]}, the people pictures the host
    drew) the median rate it drew them at over the same records, and with
    ``shown_there`` ({receiver: [(mono_ms, ...)]}, the pictures of this host
    the others drew) the median rate they drew it at over the records that
    list a sent stream. With
    ``counts`` (receive_counts: the packets its summaries counted over every
    period), its receive loss over every period that lies in the same time,
    weighed by packets: [host %, the road's %, packets]. With ``private``
    (media over the private transport) also the loss and round trip of the
    host's own uplink hop (tx_lost_hop_pct, rtt_hop_ms): the relay answers
    a private sender's video with its uplink's figures, as a conference
    server at the far end of that hop does, while the receivers answer its
    audio over the whole road, so the host's means over its streams lie
    between the two. None when too few records are left."""
    if begin is None or end is None or not own:
        return None
    stats = [e for e in events
             if e.get("ev") == "stats" and _num(e.get("mono_ms")) and isinstance(e.get("stats"), dict)]
    stats.sort(key=lambda e: e["mono_ms"])
    spans = []
    for before, e in zip(stats, stats[1:]):
        a, b = before["mono_ms"], e["mono_ms"]
        if a < begin + SETTLE_MS or b > end or any(x < b and a < y for x, y in excluded):
            continue
        spans.append((a, b, e["stats"]))
    if len(spans) < STATS_MIN_RECORDS:
        return None
    out = {"records": len(spans)}
    for direction, section, where in (("send", "Tx", "in"), ("receive", "Rx", "out")):
        out[direction] = {}
        for kind, kinds in STATS_KINDS.items():
            listed = [_stats_sum(st, kind + section, "actBw") for _, _, st in spans]
            relay_bits = 0.0
            for a, b, _ in spans:
                edges = [_interpolated(own, t, lambda c: _wire_bits(c, where, kinds)) for t in (a, b)]
                relay_bits = None if relay_bits is None or None in edges else relay_bits + edges[1] - edges[0]
            seconds = sum(b - a for a, b, _ in spans) / 1000.0
            # A host that lists no stream of a kind reports no rate for it
            # (the private transport's audio comes as one summary the
            # statistics' lists do not take).
            if relay_bits is None or not any(listed):
                out[direction][kind] = None
                continue
            host = sum(STATS_UNIT_KBIT * sum(v or []) * (b - a) / 1000.0 for v, (a, b, _) in zip(listed, spans))
            out[direction][kind] = [_round(host / seconds, 1), _round(relay_bits / 1000.0 / seconds, 1)]
    # A road crosses the relay twice: the sender's uplink, then the
    # receiver's downlink (the others' figures averaged).
    def others_mean(direction, key):
        values = [_path(o, direction, key, spans) for o in others]
        values = [v for v in values if v is not None]
        return sum(values) / len(values) if values else None
    path = {(d, k): _path(own, d, k, spans) for d in ("up", "down") for k in ("loss", "delay")}
    far = {(d, k): others_mean(d, k) for d in ("up", "down") for k in ("loss", "delay")}

    def road(*parts):
        return None if any(p is None for p in parts) else _round(sum(parts), 1)

    def mean(key):
        values = [st.get(key) for _, _, st in spans if _num(st.get(key))]
        return _round(sum(values) / len(values), 1) if values else None

    def median(values):
        values = sorted(values)
        return values[len(values) // 2] if values else None

    out["rx_lost_pct"] = [mean("rxLost"), road(path[("down", "loss")], far[("up", "loss")])]
    periods = [(a, b, lost, got) for (a, _, _), (b, lost, got) in zip(counts or [], (counts or [])[1:])
               if begin + SETTLE_MS <= a and b <= end and b > a and not any(x < b and a < y for x, y in excluded)]
    packets = sum(lost + got for _, _, lost, got in periods)
    if len(periods) >= STATS_LOSS_PERIODS and packets > 0:
        spans_of = [(a, b, None) for a, b, _, _ in periods]
        every_road = road(_path(own, "down", "loss", spans_of),
                          (lambda v: sum(v) / len(v) if v else None)(
                              [x for x in (_path(o, "up", "loss", spans_of) for o in others) if x is not None]))
        out["rx_lost_every_pct"] = [_round(100.0 * sum(lost for _, _, lost, _ in periods) / packets, 1),
                                    every_road, packets]
        # What the records' own intervals held: the packets of every period
        # at its rate over one estimate interval per record.
        per_ms = packets / sum(b - a for a, b, _, _ in periods)
        out["rx_lost_sample_packets"] = int(round(per_ms * STATS_LOSS_INTERVAL_MS * len(spans)))
    out["tx_lost_pct"] = [mean("txLost"), road(path[("up", "loss")], far[("down", "loss")])]
    # A host's stall (a busy machine) only adds to a round trip: its lower
    # quartile is what the road took. On a road the relay delays, a record
    # of 0 measured nothing (no receiver report reached the host in its
    # interval, as after a stall under load); a host that only ever reports
    # 0 there still fails, with no figure at all.
    held = road(path[("up", "delay")], path[("down", "delay")], far[("up", "delay")], far[("down", "delay")])
    rtts = sorted(st["rtt"] for _, _, st in spans
                  if _num(st.get("rtt")) and (st["rtt"] > 0 or held is None or held < STATS_RTT_MS))
    out["rtt_ms"] = [rtts[len(rtts) // 4] if rtts else None, held]
    out["rtt_max_ms"] = rtts[-1] if rtts else None
    if private:
        out["tx_lost_hop_pct"] = road(path[("up", "loss")])
        out["rtt_hop_ms"] = road(path[("up", "delay")], path[("down", "delay")])
    for key, section in (("rx_fps", "videoRx"), ("tx_fps", "videoTx")):
        per = [v for v in (_stats_sum(st, section, "frameRate") for _, _, st in spans) if v]
        out[key] = median([sum(v) / len(v) for v in per])
    # The pictures drawn over the records that list a received stream, as
    # the records count them (each sender's rate, their mean): a median of
    # records against the rate over the whole call read a stream frozen in
    # most records (sizes switching, each waiting for a key frame) as a
    # figure of 0 beside 10 frames/s drawn.
    if shown is not None:
        drawn = []
        for a, b, st in spans:
            if not _stats_sum(st, "videoRx", "frameRate") or not shown:
                continue
            rates = [sum(1 for f in frames if a < f[0] <= b) * 1000.0 / (b - a) for frames in shown.values()]
            drawn.append(sum(rates) / len(rates))
        out["rx_fps_shown"] = _round(median(drawn), 1) if drawn else None
    # The same for the sent stream: a sender limited to 14 frames/s half-way
    # through a call read 14 in most records beside the 19.6 the other drew
    # over the whole call.
    if shown_there:
        drawn = []
        for a, b, st in spans:
            if not _stats_sum(st, "videoTx", "frameRate"):
                continue
            rates = [sum(1 for f in frames if a < f[0] <= b) * 1000.0 / (b - a) for frames in shown_there.values()]
            drawn.append(sum(rates) / len(rates))
        out["tx_fps_shown"] = _round(median(drawn), 1) if drawn else None
    return out


def rate_alarms(folder):
    """[(SSRC, configured kbit/s, sent kbit/s)] of the alarms of a video
    stream sent above its rate, from the SDK's log (each report line
    carries "id:configuredkbps:sentkbps")."""
    out = []
    for line in sdk_log_lines(folder):
        if RATE_ALARM not in line:
            continue
        found = re.search(r"details=(\d+):(\d+)kbps:(\d+)kbps", line)
        if found:
            out.append(tuple(int(v) for v in found.groups()))
    return out


# Each video send chain logs the rate its streams' layers add up to whenever
# they are set (the figure the alarm judges a stream against), on the
# platform clock: "VideoSendProcChain vt0 layer rates at=MS: SSRC=BPS ...".
LAYER_RATES = re.compile(r"VideoSendProcChain (\S+) layer rates at=(\d+):((?: \d+=\d+)*)")
# The SDK log's own time stamp (local wall clock, no year).
LOG_STAMP = re.compile(r"(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ")
_DAYS_BEFORE_MONTH = (0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335)


def _log_stamp_ms(line):
    """The SDK log line's wall-clock stamp as ms into its year (a leap
    year's calendar; the year is not logged), or None."""
    found = LOG_STAMP.match(line)
    if not found:
        return None
    month, day, hour, minute, second, ms = (int(v) for v in found.groups())
    if not 1 <= month <= 12:
        return None
    days = _DAYS_BEFORE_MONTH[month - 1] + day - 1
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms


def layer_rates(folder):
    """([(mono ms, kbit/s)], [(log stamp ms, mono ms)]): the rate a host's
    video streams' layers added up to (every send chain's together) from
    each time its SDK log says they were set, and those lines' two clocks,
    which place the log's other lines on the platform clock."""
    chains, series, anchors = {}, [], []
    for line in sdk_log_lines(folder):
        found = LAYER_RATES.search(line) if "layer rates at=" in line else None
        if not found:
            continue
        mono = float(found.group(2))
        chains[found.group(1)] = sum(int(bps) for _, bps in re.findall(r"(\d+)=(\d+)", found.group(3)))
        series.append((mono, sum(chains.values()) / 1000.0))
        stamp = _log_stamp_ms(line)
        if stamp is not None:
            anchors.append((stamp, mono))
    return series, anchors


def rate_alarm_times(folder, anchors):
    """The platform-clock ms of each send-above-rate alarm in the host's
    SDK log, placed by the nearest line that carries both clocks; [] without
    such a line."""
    if not anchors:
        return []
    stamps = [a for a, _ in anchors]
    out = []
    for line in sdk_log_lines(folder):
        stamp = _log_stamp_ms(line) if RATE_ALARM in line and "report event" in line else None
        if stamp is None:
            continue
        i = bisect.bisect_left(stamps, stamp)
        near = min((j for j in (i - 1, i) if 0 <= j < len(anchors)), key=lambda j: abs(stamps[j] - stamp))
        out.append(stamp + anchors[near][1] - anchors[near][0])
    return out


# The alarm weighs each of its passes (half a second) against 1.2 times the
# stream's layer rate; a stretch of three of the relay's seconds each above
# 1.5 times the rate in force holds such a pass whatever the two clocks'
# alignment, so the host must have raised the alarm in it.
ABOVE_LAYER_RATE_SHARE = 1.5
ABOVE_LAYER_RATE_SECONDS = 3
# How far the relay's seconds, the host's passes and the log's stamps may
# sit apart: the rate in force and the alarm are looked for this much
# beyond the stretch on either side.
ABOVE_LAYER_RATE_SLACK_S = 1.5


def unalarmed_above_layer_rate(video_in, layers, alarms, origin):
    """[[from s, to s, least kbit/s, layer kbit/s]] of the stretches in
    which the relay took the host's video at over ABOVE_LAYER_RATE_SHARE
    times the rate its layers added up to, every second of at least
    ABOVE_LAYER_RATE_SECONDS, with no alarm from the host then. ``video_in``
    is the relay's [(s from ``origin``, kbit/s)] (each over the second that
    ends at its time), ``layers`` [(mono ms, kbit/s)], ``alarms`` mono ms."""
    if not layers:
        return []
    times = [(t - origin) / 1000.0 for t, _ in layers]
    alarm_s = sorted((t - origin) / 1000.0 for t in alarms)

    def highest_rate(a, b):
        i = bisect.bisect_right(times, a)
        values = ([layers[i - 1][1]] if i > 0 else []) + [v for t, (_, v) in zip(times[i:], layers[i:]) if t <= b]
        return max(values) if values else None

    out = []
    n = ABOVE_LAYER_RATE_SECONDS
    for k in range(len(video_in) - n + 1):
        span = video_in[k:k + n]
        start, end = span[0][0] - 1.0, span[-1][0]
        least = min(v for _, v in span)
        rate = highest_rate(start - ABOVE_LAYER_RATE_SLACK_S, end)
        if rate is None or rate <= 0 or least <= ABOVE_LAYER_RATE_SHARE * rate:
            continue
        a, b = start - ABOVE_LAYER_RATE_SLACK_S, end + ABOVE_LAYER_RATE_SLACK_S
        if any(a <= t <= b for t in alarm_s):
            continue
        if out and start <= out[-1][1]:
            last = out[-1]
            last[1], last[2], last[3] = end, min(last[2], least), max(last[3], rate)
        else:
            out.append([start, end, least, rate])
    return [[round(a, 1), round(b, 1), round(v, 1), round(r, 1)] for a, b, v, r in out]


def announced_video_kbps(folder, pid):
    """The largest rate (kbit/s, its layers summed) participant ``pid``
    announced for a video stream it sends (the stream assignments the
    service's timeline decoded); None without one."""
    best = None
    for e in _read_jsonl(os.path.join(folder, "work", "service.log")):
        if (e.get("kind") != "control.message" or e.get("name") != "stream_assignment"
                or str(e.get("pid")) != str(pid) or not isinstance(e.get("value"), list)):
            continue
        for entry in e["value"]:
            kbps = entry.get("kbps") if isinstance(entry, dict) else None
            if isinstance(kbps, list) and all(_num(k) for k in kbps) and sum(kbps) > 0:
                best = max(best or 0, sum(kbps))
    return best


def sustained_peak_kbps(series, seconds=3):
    """The highest rate a per-second series held for ``seconds`` running
    samples (their least); None when the series is shorter."""
    values = [v for _, v in series]
    if len(values) < seconds:
        return None
    return max(min(values[i:i + seconds]) for i in range(len(values) - seconds + 1))


def check_statistics(summary):
    """What the hosts' own statistics say against what was done to the
    network: under tens of milliseconds of random delay the receive and send
    jitter they report rise with it (a sixth of the spread at least); the call
    record counts the retransmission requests RTCP sent."""
    failures = []
    for name, r in sorted((summary.get("participants") or {}).items()):
        ret = r.get("retransmissions") or {}
        # The call record's video section counts the retransmission requests
        # the RTCP sessions sent (its last piece: the whole of a short call).
        # It follows one received stream, RTCP counts them all: a host that
        # received more than one stream may have asked only for the others'
        # (three-party capped CI call: 30-75 requests and a record of 0 in 5
        # runs of 18).
        sent = ret.get("rtcp_send_retrans_settled", ret.get("rtcp_send_retrans")) or 0
        if sent >= 20 and not ret.get("retransReq") and len(r.get("video") or {}) <= 1:
            failures.append("%s: the call record counts %s retransmission requests while RTCP sent %d"
                            % (name, ret.get("retransReq"), sent))
    failures += _check_against_relay(summary)
    spread = summary.get("jitter_ms") or 0
    if spread < 20:
        return failures
    # Both ways: the send jitter is what the far end's reports say of the
    # road this host's media took.
    for name, r in sorted((summary.get("participants") or {}).items()):
        for key, what in (("rx_jitter_ms", "receive"), ("tx_jitter_ms", "send")):
            jitter = (r.get("host_statistics") or {}).get(key)
            if jitter is None or jitter < spread / 6.0:
                failures.append("%s: reported a %s jitter of %s ms under +-%.0f ms of random delay, expected >= %.0f"
                                % (name, what, jitter, spread, spread / 6.0))
    return failures


def _check_against_relay(summary):
    """The host's rates, frame rates, loss and round trip against what the
    relay measured and did; the rate alarm against the rates the relay saw."""
    failures = []
    people = summary.get("participants") or {}
    for name, r in sorted(people.items()):
        st = r.get("statistics_vs_relay")
        if st:
            for direction in ("send", "receive"):
                for kind, pair in sorted((st.get(direction) or {}).items()):
                    # Nothing to judge where the relay carried next to nothing.
                    if pair is None or pair[1] is None or pair[1] < STATS_MIN_KBPS:
                        continue
                    if abs(pair[0] - pair[1]) > STATS_RATE_SHARE * pair[1]:
                        failures.append("%s: reported a %s %s rate of %.0f kbit/s, the relay measured %.0f"
                                        % (name, kind, direction, pair[0], pair[1]))
            # A capped link's queue drops mostly the probe copies the relay
            # sends into it: no loss rate of the media to judge there.
            judge_loss = not summary.get("rate_capped") and st.get("records", 0) >= STATS_LOSS_RECORDS
            for key, what in (("rx_lost_pct", "receive loss"), ("tx_lost_pct", "send loss")) if judge_loss else ():
                host, road = st.get(key) or (None, None)
                bound = STATS_LOSS_POINTS
                sample = st.get("rx_lost_sample_packets") if key == "rx_lost_pct" else None
                if sample and road is not None and st.get("rx_lost_every_pct"):
                    share = min(max(road / 100.0, 0.0), 1.0)
                    bound = max(bound, STATS_LOSS_SIGMAS * 100.0 * math.sqrt(share * (1.0 - share) / sample))
                hop = st.get("tx_lost_hop_pct") if key == "tx_lost_pct" else None
                low, high = (road, road) if hop is None or road is None else (min(hop, road), max(hop, road))
                if road is not None and (host is None or not low - bound <= host <= high + bound):
                    failures.append("%s: reported a %s of %s %% where the relay lost %.1f %%%s%s"
                                    % (name, what, host, road,
                                       "" if hop is None else " (%.1f %% on its uplink)" % hop,
                                       "" if bound == STATS_LOSS_POINTS else
                                       " (bound %.1f points for the %d packets its records sampled)"
                                       % (bound, sample)))
            host, road, packets = st.get("rx_lost_every_pct") or (None, None, None)
            if not summary.get("rate_capped") and road is not None and abs(host - road) > STATS_LOSS_POINTS:
                failures.append("%s: counted a receive loss of %s %% over every period (%d packets) where the "
                                "relay lost %.1f %%" % (name, host, packets, road))
            # Datagrams kept in order wait for the ones before them: a
            # report behind a burst of video is held up to the random spread
            # beyond the mean. Behind a capped link the queue's delay
            # follows the probes' bursts, which the mean over datagrams
            # does not tell: no round trip is judged there.
            host, road = st.get("rtt_ms") or (None, None)
            spread = summary.get("jitter_ms") or 0
            # Below the mean as well: the lower quartile of a round trip's two
            # random delays of +-spread each lies 0.59 spread under their mean,
            # but a short call keeps few records (six in the impaired CI call,
            # whose outage is left out), and their lower quartile is the
            # second lowest: of six such round trips it lies more than the
            # margin and 0.6 spread under the mean for one host in eighteen
            # (56 ms where the relay held 94), more than the margin and 1.2
            # spread under it for one in ten thousand.
            margin = STATS_RTT_MS if road is None or road >= STATS_RTT_MS else STATS_RTT_UNDELAYED_MS
            # A private sender's video hears of its uplink hop alone: its
            # mean over its streams lies down to that hop's round trip.
            hop = st.get("rtt_hop_ms")
            low = road if hop is None or road is None else min(hop, road)
            if (road is not None and not summary.get("rate_capped")
                    and (host is None
                         or not low - STATS_RTT_MS - 1.2 * spread <= host <= road + margin + spread)):
                failures.append("%s: reported a round trip of %s ms where the relay held the road %.0f ms%s"
                                % (name, host, road, "" if hop is None else " (%.0f ms its uplink hop)" % hop))
            highest = st.get("rtt_max_ms")
            if (road is not None and not summary.get("rate_capped") and highest is not None
                    and highest > road + margin + spread + STATS_RTT_RECORD_MS):
                failures.append("%s: reported a round trip of %s ms in a record where the relay held the road %.0f ms"
                                % (name, highest, road))
            # Frame rates against the pictures shown: received ones at this
            # host, sent ones at the others.
            shown_here = [v.get("fps_after_settle") for v in (r.get("video") or {}).values() if v]
            shown_there = [((o.get("video") or {}).get(name) or {}).get("fps_after_settle")
                           for other, o in people.items() if other != name]
            # The shown rate is over the whole call: an outage's missing
            # pictures count in it, so it is judged only without one. A
            # capped link's queue drops the packets of whole pictures on the
            # way: what the others show is no measure of what was sent there
            # (a capped three-party call: 14-15 frames/s sent, 7.5-8.7 shown).
            judged = () if summary.get("outages") else (("rx_fps", shown_here, "received"),) + (
                () if summary.get("rate_capped") else (("tx_fps", shown_there, "sent"),))
            for key, shown, what in judged:
                if st.get(key + "_shown") is not None:
                    shown = [st[key + "_shown"]]
                shown = [v for v in shown if v is not None]
                if not shown or st.get(key) is None:
                    continue
                rendered = sum(shown) / len(shown)
                if abs(st[key] - rendered) > max(STATS_FPS, STATS_FPS_SHARE * rendered):
                    failures.append("%s: reported %s video at %s frames/s, %.1f were shown"
                                    % (name, what, st[key], rendered))
        alarm = r.get("rate_alarm") or {}
        peak, announced = alarm.get("relay_peak_kbps"), alarm.get("announced_kbps")
        # The alarm judges its own interval, shorter than the relay's
        # second: a burst above the rate within it (a key frame after an
        # outage) shows in the relay's second as half the rate at least.
        second = alarm.get("relay_second_kbps")
        # No relay figure (the private transport's video, which the relay
        # cannot tell from the rest of its channel): nothing to judge by.
        for ssrc, configured, sent in (alarm.get("alarms") or []) if second is not None else []:
            if second <= configured / 2.0:
                failures.append("%s: alarmed its video %s at %s kbit/s above its %s kbit/s, the relay saw at most %s "
                                "in a second" % (name, ssrc, sent, configured, second))
                break
        # Against the rate the alarm itself judges by, the layers' rate in
        # force then; a log without it (an older host) leaves the rate the
        # host announced, the largest it may be.
        for start, end, least, rate in alarm.get("unalarmed_above_layer_rate") or []:
            failures.append("%s: sent video at %.0f kbit/s or more from %.1f to %.1f s, its layers' rate %.0f kbit/s, "
                            "and raised no alarm" % (name, least, start, end, rate))
        if (alarm.get("unalarmed_above_layer_rate") is None and not alarm.get("alarms") and peak is not None
                and announced and peak > 1.5 * announced):
            failures.append("%s: sent video at %.0f kbit/s for 3 s, its rate %s kbit/s, and raised no alarm"
                            % (name, peak, announced))
    return failures


def stats_tx_series(events, origin):
    out = []
    for e in events:
        if e.get("ev") != "stats" or not _num(e.get("mono_ms")):
            continue
        tx = _dig(e, "stats", "people", "videoTx")
        if isinstance(tx, list):
            rates = [s.get("actBw") for s in tx if isinstance(s, dict) and _num(s.get("actBw"))]
            if rates:
                out.append(((e["mono_ms"] - origin) / 1000.0, float(sum(rates))))
    return out


def tmmbr_series(folder, pid, origin):
    """[(s from ``origin``, kbit/s or None for a release)] of the rate
    limits the relay sent participant ``pid`` (the service's timeline, kept
    in work/service.log)."""
    if pid is None:
        return []
    out = []
    for e in _read_jsonl(os.path.join(folder, "work", "service.log")):
        if e.get("kind") != "relay.tmmbr" or str(e.get("pid")) != str(pid) or not _num(e.get("mono")):
            continue
        kbps = None if e.get("release") or not _num(e.get("bitrate")) else e["bitrate"] / 1000.0
        out.append((e["mono"] - origin / 1000.0, kbps))
    return out


def relay_off_spans(folder, pids, end_ms=None):
    """{(receiver name, sender name): [(from mono ms, to mono ms)]} in which
    the receiver was not sent the sender's video on purpose: the relay held
    it (its relay.video_held events in work/service.log), or the receiver's
    own layout no longer asked for it (relay.video_request turned off: one
    large picture on a narrow link takes the others off, and a stream not
    shown freezes nobody's picture). A span still on runs to ``end_ms``, or
    to the last event's time."""
    names = {str(pid): name for name, pid in (pids or {}).items()}
    since, spans, last = {}, {}, None
    for e in _read_jsonl(os.path.join(folder, "work", "service.log")):
        kind = e.get("kind")
        if kind not in ("relay.video_held", "relay.video_request") or not _num(e.get("mono")):
            continue
        at = last = e["mono"] * 1000.0
        key = (names.get(str(e.get("receiver"))), names.get(str(e.get("sender"))))
        if None in key:
            continue
        off = e.get("held") if kind == "relay.video_held" else not e.get("enabled")
        cause = (key, kind)
        if off:
            since.setdefault(cause, at)
        elif cause in since:
            spans.setdefault(key, []).append((since.pop(cause), at))
    for (key, _), at in since.items():
        stop = end_ms if end_ms is not None else last
        if stop is not None and stop > at:
            spans.setdefault(key, []).append((at, stop))
    out = {}
    for key, found in spans.items():
        merged = []
        for a, b in sorted(found):
            if merged and a <= merged[-1][1]:
                merged[-1] = (merged[-1][0], max(merged[-1][1], b))
            else:
                merged.append((a, b))
        out[key] = merged
    return out


def _rounded_series(series):
    return [[round(t, 2), round(v, 4 if v < 1 else 1)] for t, v in series]


# ---- adaptation ----

def _applies(entry, name, pid):
    who = entry.get("parties", entry.get("party", entry.get("participants")))
    if who is None:
        return True
    who = who if isinstance(who, list) else [who]
    return name in who or (pid is not None and (pid in who or str(pid) in [str(w) for w in who]))


def cap_changes(schedule, name, pid, direction):
    """[(mono_ms, previous cap, new cap)] of rate_kbps on ``direction``
    (0: none) as the schedule sets them for this participant."""
    out, cap = [], 0
    for entry in schedule:
        if entry.get("direction") not in (direction, "both") or not _applies(entry, name, pid):
            continue
        params = entry.get("params") or {}
        new = params.get("rate_kbps") or 0
        if new != cap:
            out.append((entry["mono_ms"], cap, new))
            cap = new
    return out


def _back_above(points, since, level):
    """The first time after ``since`` from which the mean of the next
    CAP_HOLD_S seconds of 1-s rates is above ``level`` (a one-second spike,
    a burst of queued packets, read as the rate back); None: never."""
    later = [(t, v) for t, v in points if t > since]
    for i, (t, _) in enumerate(later):
        window = [v for s, v in later[i:] if s < t + CAP_HOLD_S * 1000.0]
        if len(window) >= CAP_HOLD_S and sum(window) / len(window) > level:
            return t
    return None


def adaptation(changes, series, origin, media=None):
    """Per cap change: for a drop, seconds until the 1-s rate is under the
    new cap and stays so for 3 s; for the cap's end (removed, or back to at
    least where a lower cap dropped from), seconds until the rate's mean
    over 3 s is above 80 % of its mean in the 10 s before the cap came or
    dropped. None:
    never. A drop whose rate was not above the new cap in the 2 s before it,
    and that drop's end, are "never_above": nothing adapted, so they have no
    times. ``media``: the series the return is read from, when not
    ``series`` (the media alone: a probe's padding after the cap's end
    filled the offered rate within 2.2 s while the media stayed at half its
    rate for 17 s)."""
    out, capped_at, dropped = [], None, None
    points = [(origin + t * 1000.0, v) for t, v in series]
    returns = [(origin + t * 1000.0, v) for t, v in media] if media else points
    for mono, before, after in changes:
        record = {"at_s": _round((mono - origin) / 1000.0, 2), "from_kbps": before, "to_kbps": after}
        later = [(t, v) for t, v in points if t > mono]
        if after and (not before or after < before):
            met = [v for t, v in points if mono - CAP_BEFORE_S * 1000.0 <= t <= mono]
            never_above = bool(met) and max(met) <= after
            if not before:
                capped_at = (mono, never_above)
            elif dropped is None:
                dropped = (mono, before, never_above)
            record["kind"] = "drop"
            seconds = None
            if never_above:
                record["never_above"] = True
                later = []
            for i, (t, v) in enumerate(later):
                if v >= after:
                    continue
                hold = [u for s, u in later[i:] if s <= t + CAP_HOLD_S * 1000.0]
                if later[-1][0] >= t + CAP_HOLD_S * 1000.0 and all(u < after for u in hold):
                    seconds = (t - mono) / 1000.0
                    break
            record["under_cap_s"] = _round(seconds, 2)
        elif (not after and before) or (dropped is not None and after >= dropped[1]):
            # A cap back where it dropped from ends the drop as a cap
            # removed ends the cap.
            since, never_above = (dropped[0], dropped[2]) if dropped is not None else (capped_at or (None, False))
            record["kind"] = "end"
            base = [v for t, v in returns if since is not None and since - CAP_BASELINE_S * 1000.0 <= t <= since]
            mean = sum(base) / len(base) if base else None
            record["baseline_kbps"] = _round(mean, 1)
            back = None if mean is None else _back_above(returns, mono, CAP_RETURN_SHARE * mean)
            record["recovered_s"] = None if back is None or never_above else _round((back - mono) / 1000.0, 2)
            if never_above:
                record["never_above"] = True
            dropped = None
            if not after:
                capped_at = None
        else:
            record["kind"] = "raise"
        out.append(record)
    return out


def capped_spans(changes, end):
    """[(from mono ms, to mono ms)] in which a cap of ``changes`` (as
    cap_changes gives them) was in force, each from CAP_SETTLE_MS after it
    was set until the next change or ``end``. The widest level, when the
    link drops from it, is the link's own width, not a cap on the call (a
    3 Mbit/s link that drops to 0.5 and comes back is narrow only from the
    drop to the return), so its spans, before the drop and back at it, do
    not count."""
    widest = max((cap for _, _, cap in changes), default=0)
    widths = {before for _, before, after in changes if before == widest and after and after < before}
    out = []
    for i, (mono, _, cap) in enumerate(changes):
        until = changes[i + 1][0] if i + 1 < len(changes) else end
        if cap and cap not in widths and until is not None and until > mono + CAP_SETTLE_MS:
            out.append((mono + CAP_SETTLE_MS, until))
    return out


def shown_windows_fps(new, spans, off=()):
    """Frames per second of each whole FPS_WINDOW_MS window within
    ``spans`` in which the stream was shown: between its first and last new
    frame (``new``, times) there, outside gaps over UNSHOWN_GAP_MS and the
    ``off`` spans (the relay did not forward it)."""
    spans = _cut(spans, off)
    out = []
    for begin, end in spans:
        inside = [t for t in new if begin <= t < end]
        if not inside:
            continue
        runs, start = [], inside[0]
        for a, b in zip(inside, inside[1:]):
            if b - a > UNSHOWN_GAP_MS:
                runs.append((start, a))
                start = b
        runs.append((start, inside[-1]))
        for a, b in runs:
            at = a
            while at + FPS_WINDOW_MS <= b:
                out.append(sum(1 for t in inside if at <= t < at + FPS_WINDOW_MS) * 1000.0 / FPS_WINDOW_MS)
                at += FPS_WINDOW_MS
    return out


def under_cap_figures(frames, pairs, spans, off=()):
    """One stream's figures within ``spans`` (capped_spans): its pictures'
    latency p95, its lowest 1-s frame rate while shown (outside the
    ``off`` spans: see video_figures), and the audio latency's worst
    BY_SPAN_MS median (``pairs``: lip sync's (played mono ms, audio ms,
    video ms))."""
    def within(t):
        return any(a <= t < b for a, b in spans)

    latency = [f[2] for f in frames if f[2] is not None and within(f[0])]
    fps = shown_windows_fps(new_frame_times(frames), spans, off)
    buckets = {}
    for played, audio, _ in pairs:
        if within(played):
            buckets.setdefault(math.floor(played / BY_SPAN_MS), []).append(audio)
    medians = [analysis.percentile(v, 50) for v in buckets.values()]
    return {"video_latency_p95_ms": _round(analysis.percentile(latency, 95), 1) if latency else None,
            "lowest_1s_fps": _round(min(fps), 1) if fps else None,
            "audio_latency_worst_ms": _round(max(medians), 1) if medians else None}


def all_outages(schedule):
    """[(start, end mono ms)]: the schedule cut all traffic (loss 1.0) of
    someone and later cleared it. """
    spans = []
    # An outage of anyone stops media between every pair that involves it;
    # each receiver is judged against every sender after every outage.
    since = {}
    for entry in schedule:
        who = json.dumps(entry.get("parties", entry.get("party", entry.get("participants"))), sort_keys=True,
                         default=str)
        loss = (entry.get("params") or {}).get("loss") or 0
        if loss >= 1.0 and who not in since:
            since[who] = entry["mono_ms"]
        elif loss < 1.0 and who in since:
            spans.append((since.pop(who), entry["mono_ms"]))
    return sorted(spans)


# ---- resources ----

def _at_or_after(samples, mono):
    return next((s for s in samples if s["mono_ms"] >= mono), samples[-1] if samples else None)


def cpu_wait(samples):
    """How long a host's threads waited for a core while runnable: "cores"
    (the mean number of its threads waiting) and "share" (waiting against
    waiting and running), from the samples' run_ms and wait_ms (its live
    threads' totals: a thread that ends takes its own away, so only rises
    count)."""
    run = wait = 0.0
    pairs = [(a, b) for a, b in zip(samples, samples[1:])
             if all(_num(s.get(k)) for s in (a, b) for k in ("run_ms", "wait_ms"))]
    for a, b in pairs:
        run += max(0.0, b["run_ms"] - a["run_ms"])
        wait += max(0.0, b["wait_ms"] - a["wait_ms"])
    span = sum(b["mono_ms"] - a["mono_ms"] for a, b in pairs)
    if span <= 0 or run + wait <= 0:
        return {"cores": None, "share": None}
    return {"cores": _round(wait / span, 2), "share": _round(wait / (run + wait), 2)}


def resource_figures(folder, events, start, end, soak):
    proc = [s for s in _read_jsonl(os.path.join(folder, "proc.jsonl")) if _num(s.get("mono_ms"))]
    if not proc:
        usage = analysis.usage_figures(events, start, end)
        return {"source": "timeline" if usage["rss_kib_end"] is not None else None,
                "cpu_cores": _round(usage["cpu_per_s"]), "cpu_wait_cores": None, "cpu_wait_share": None,
                "rss_kib_10s": usage["rss_kib_10s"],
                "rss_kib_end": usage["rss_kib_end"], "threads_max": usage["threads_max"],
                "fds_end": None, "log_bytes_end": None, "growth": None}
    during = [s for s in proc if start is None or start <= s["mono_ms"] <= (end or s["mono_ms"]) + 1000] or proc
    first, last = during[0], during[-1]
    cpu = None
    if _num(first.get("cpu_ms")) and _num(last.get("cpu_ms")) and last["mono_ms"] > first["mono_ms"]:
        cpu = (last["cpu_ms"] - first["cpu_ms"]) / (last["mono_ms"] - first["mono_ms"])
    base = start if start is not None else first["mono_ms"]
    waited = cpu_wait(during)
    out = {"source": "proc", "cpu_cores": _round(cpu),
           "cpu_wait_cores": waited["cores"], "cpu_wait_share": waited["share"],
           "rss_kib_10s": _at_or_after(during, base + 10000).get("rss_kib"), "rss_kib_end": last.get("rss_kib"),
           "threads_max": max((s["threads"] for s in during if _num(s.get("threads"))), default=None),
           "threads_end": last.get("threads"), "fds_end": last.get("fds"), "log_bytes_end": last.get("log_bytes")}
    span = last["mono_ms"] - base
    # Growth is judged after the warm-up (buffers, pools and caches filling):
    # from 5 min, or from half-way in a call under 10 min; a call of a few
    # minutes from 10 s.
    from_ms = min(SOAK_FROM_MS, span / 2.0) if span >= SOAK_SHORT_CALL_MS else SOAK_SHORT_FROM_MS
    ref = _at_or_after(during, base + from_ms)
    minutes = (last["mono_ms"] - ref["mono_ms"]) / 60000.0
    # Too short a stretch says nothing about growth.
    judged = last["mono_ms"] - ref["mono_ms"] >= analysis.FLAT_MIN_SPAN_MS
    growth = {"from_s": _round((ref["mono_ms"] - base) / 1000.0, 1), "minutes": _round(minutes, 2)}
    # Memory swings with the load (queues fill while the machine is busy and
    # drain after), so two single samples can read a passing peak as growth:
    # what a leak or a heap that keeps what it was given raises is the floor.
    # Each figure compares the lowest sample of the first stretch after the
    # warm-up with the lowest of the last, each a quarter of the judged time
    # and at most SOAK_FLOOR_WINDOW_MS.
    window = min(SOAK_FLOOR_WINDOW_MS, (last["mono_ms"] - ref["mono_ms"]) / 4.0)
    head = [s for s in during if ref["mono_ms"] <= s["mono_ms"] <= ref["mono_ms"] + window]
    tail = [s for s in during if s["mono_ms"] >= last["mono_ms"] - window]
    for key in ("rss_kib", "threads", "fds"):
        a = min((s[key] for s in head if _num(s.get(key))), default=None)
        b = min((s[key] for s in tail if _num(s.get(key))), default=None)
        share = (b - a) / float(a) if _num(a) and _num(b) and a > 0 and minutes > 0 else None
        growth[key] = {"from": a, "to": b, "share": _round(share, 4),
                       "flat": None if share is None or not judged else share < FLAT_SHARE}
        if key == "rss_kib":
            per_hour = (b - a) * 60.0 / minutes if share is not None else None
            growth[key]["kib_per_hour"] = _round(per_hour, 1)
            growth[key]["flat"] = None if per_hour is None or not judged else per_hour < FLAT_RSS_KIB_PER_HOUR
    # The host's own account over the same stretches (its usage lines, every
    # second): its resident pages that no file backs (the libraries' pages
    # come and go with the machine's memory), the heap's live bytes and what
    # the allocator keeps free.
    # A resident floor that rises while the live one stays is memory the heap
    # keeps, not data; free bytes whose pages went back to the system still
    # count as free here.
    usage = [e for e in events if e.get("ev") == "usage" and _num(e.get("mono_ms"))]
    for key in ("rss_anon_kib", "heap_used_kib", "heap_free_kib"):
        a = min((e[key] for e in usage if ref["mono_ms"] <= e["mono_ms"] <= ref["mono_ms"] + window
                 and _num(e.get(key))), default=None)
        b = min((e[key] for e in usage if last["mono_ms"] - window <= e["mono_ms"] <= last["mono_ms"]
                 and _num(e.get(key))), default=None)
        growth[key] = {"from": a, "to": b}
    a, b = ref.get("log_bytes"), last.get("log_bytes")
    per_min = (b - a) / minutes if _num(a) and _num(b) and minutes > 0 else None
    growth["log_bytes"] = {"per_min": _round(per_min, 1),
                           "flat": None if per_min is None or not judged else per_min < FLAT_LOG_BYTES_PER_MIN}
    out["growth"] = growth if soak or minutes > 0 else None
    return out


# ---- records ----

class Scenario:
    """One scenario folder read once; records are built from it."""

    def __init__(self, folder):
        self.folder = folder
        self.info = scenario_info(folder)
        self.plan = self.info["plan"]
        self.hosts = {n: Host(folder, n) for n in self.info["names"]}
        starts = [h.start for h in self.hosts.values() if h.start is not None]
        self.origin = min(starts) if starts else None
        self.soak = "soak" in str(self.info.get("name", "")).lower()
        self._audio = {}
        ends = [h.end for h in self.hosts.values() if h.end is not None]
        self.off = relay_off_spans(folder, self.info.get("pids"), max(ends) if ends else None)

    def pid(self, name):
        return (self.info.get("pids") or {}).get(name)

    def planned_actions(self, name):
        h = self.hosts.get(name)
        if h is not None and h.actions:
            return h.actions
        if h is None or h.start is None:
            return []
        return [(h.start + a["at"] * 1000.0, a.get("op")) for a in (self.plan.get(name) or {}).get("actions", [])
                if _num(a.get("at"))]

    def audio_windows(self, name):
        """(window times, {sender: clean per window}, note) for the speaker
        WAV of ``name``."""
        if name in self._audio:
            return self._audio[name]
        folder = self.hosts[name].folder
        wav = os.path.join(folder, "speaker.wav")
        others = [o for o in self.info["names"] if o != name and (self.plan.get(o) or {}).get("tone")]
        result = (None, {}, None)
        if not os.path.exists(wav):
            result = (None, {}, "no speaker WAV")
        elif not others:
            result = (None, {}, "no tones in the plan")
        else:
            try:
                nominal = [float(self.plan[o]["tone"][0]) for o in others]
                hz = refine_frequencies(wav, nominal)
                markers = [float(self.plan[o]["marker"][0]) for o in others if self.plan[o].get("marker")]
                rate, starts, clean = tone_fit(wav, hz, [float(self.plan[o]["tone"][1]) for o in others],
                                               markers=markers)
                times = _window_times(folder, rate, starts)
                if times is None:
                    result = (None, {}, "no start time in the WAV's side file")
                else:
                    result = (times, {o: clean[:, i] for i, o in enumerate(others)},
                              {o: _round(f, 2) for o, f in zip(others, hz)})
            except (ValueError, EOFError, wave.Error) as error:
                result = (None, {}, "unreadable WAV: %s" % error)
        self._audio[name] = result
        return result

    def lip_sync(self, name, frames, spans):
        """{sender: analysis.lip_sync figures} at receiver ``name``: its
        speaker WAV's marker onsets of each sender against that sender's
        pictures (``frames`` as frames_by_sender gives them), the onsets
        within ``spans`` ({sender: [(from, to)] mono ms}) only."""
        folder = self.hosts[name].folder
        wav = os.path.join(folder, "speaker.wav")
        markers = {o: tuple(self.plan[o]["marker"]) for o in self.info["names"]
                   if o != name and (self.plan.get(o) or {}).get("marker")}
        if not markers or not os.path.exists(wav):
            return {}
        try:
            onsets = analysis.wav_marker_onsets(wav, markers)
            with wave.open(wav, "rb") as w:
                rate = w.getframerate()
        except (ValueError, EOFError, wave.Error):
            return {}
        out = {}
        for other, positions in sorted(onsets.items()):
            times = _window_times(folder, rate, positions)
            if times is None:
                continue
            # Every onset heard tells the next which second it marks; only
            # those within the sender's spans are counted.
            out[other] = analysis.lip_sync(times, [(t, lat) for t, _, lat in frames.get(other, [])],
                                           spans=spans.get(other, []))
        return out

    def record(self, name):
        h = self.hosts.get(name) or Host(self.folder, name)
        rel = (lambda mono: None if mono is None or self.origin is None else _round((mono - self.origin) / 1000.0, 3))
        rec = {"name": name, "connected": h.start is not None, "connected_s": rel(h.start), "end_s": rel(h.end),
               "hung_up": h.hung_up, "call_seconds": None if h.start is None else _round((h.end - h.start) / 1000.0),
               "planned_seconds": (self.plan.get(name) or {}).get("seconds")}
        origin = self.origin if self.origin is not None else h.start
        senders = [o for o in self.info["names"] if o != name]
        frames = frames_by_sender(h.events, self.plan) if h.start is not None else {}
        video, audio, video_private = {}, {}, {}
        times, clean, note = self.audio_windows(name) if h.start is not None else (None, {}, "not connected")
        outages = all_outages(self.info["schedule"])
        excluded = [(start, stop + RECOVERY_MS) for start, stop in outages]
        for other in sorted(set(senders) | set(frames), key=lambda n: (len(n), n)):
            o = self.hosts.get(other)
            begin = None if h.start is None else max(h.start, o.start if o and o.start is not None else h.start)
            end = h.end if h.end is None or not (o and o.hung_up) else min(h.end, o.end)
            v = video_figures(frames.get(other, []), begin, end, excluded=excluded,
                              off=self.off.get((name, other), ()))
            if v is not None:
                video_private[other] = v.pop("_freezes")
            video[other] = v
            if other in clean and times is not None:
                a = audio_figures(times, clean[other], begin, end, self.planned_actions(other), excluded=excluded,
                                  origin=origin)
                if a is not None and isinstance(note, dict):
                    a["tone_hz"] = note.get(other)
                audio[other] = a
            elif other in senders:
                audio[other] = None
        rec["video"] = video
        rec["audio"] = audio
        # Lip sync once the call settled, outside outages and the time given
        # to recover from them.
        spans = {}
        for other in senders:
            o = self.hosts.get(other)
            if h.start is None or o is None or o.start is None or h.end is None:
                continue
            begin, end = max(h.start, o.start) + SETTLE_MS, min(h.end, o.end) if o.hung_up else h.end
            cuts = sorted(excluded)
            pieces, at = [], begin
            for a, b in cuts:
                if a > at:
                    pieces.append((at, min(a, end)))
                at = max(at, b)
            if at < end:
                pieces.append((at, end))
            spans[other] = [(a, b) for a, b in pieces if b > a]
        rec["lip_sync"] = self.lip_sync(name, frames, spans) if h.start is not None else {}
        for figures in rec["lip_sync"].values():
            figures["by_span"] = latency_by_span(figures.get("_pairs") or [], origin)
        # Whoever stays longer sees the ones who leave first go from its
        # roster: ms from each one's hang-up (None: not within the bound).
        roster = [(e.get("mono_ms"), e.get("num"), len(e.get("deleted") or []))
                  for e in h.events if e.get("ev") == "onRosterChanged"]
        most = max((n for _, n, _ in roster if isinstance(n, int)), default=0)
        mine = (self.plan.get(name) or {}).get("seconds") or 0
        rec["roster_leaves"] = {}
        for other in senders:
            leaver = self.hosts.get(other)
            if h.start is None or leaver is None or ((self.plan.get(other) or {}).get("seconds") or 0) >= mine:
                continue
            took = analysis.roster_leave_ms(roster, most, leaver.end if leaver.hung_up else None)
            rec["roster_leaves"][other] = None if took is None else _round(took, 0)
        rec["stream_lists"] = analysis.stream_list_changes(
            [e.get("streams") or [] for e in h.events if e.get("ev") == "onVideoStreamsChanged"])
        if not isinstance(note, dict) and note:
            rec["audio_note"] = note
        cdr, rtcp, fec = read_sdk_log(h.folder)
        rec["cdr_conceal"] = _dig(cdr, "media", "audio", "fc", "conceal")
        rec.update(analysis.sdk_log_facts(h.folder))
        rec["retransmissions"] = retransmission_figures(cdr, rtcp)
        # The private transport logs what its FEC rebuilt once there is any.
        rec["fec_recoveries"] = fec if fec is not None else (0 if self.info.get("private") else None)
        if rec["fec_recoveries"] is None:
            rec["fec_note"] = FEC_NOTE
        pid = self.pid(name)
        samples = relay_samples(self.folder, pid)
        o = origin or 0.0
        sent = rate_series(samples, lambda c: _media_bytes(c, "in"), o)
        offered_up = rate_series(samples, lambda c: _impairment(c, "up", "offered_bytes"), o)
        received = rate_series(samples, lambda c: _media_bytes(c, "out"), o)
        offered_down = rate_series(samples, lambda c: _impairment(c, "down", "offered_bytes"), o)
        rec["network"] = {
            "relay_samples": len(samples),
            "send_kbps": _rounded_series(sent), "send_offered_kbps": _rounded_series(offered_up),
            "receive_kbps": _rounded_series(received), "receive_offered_kbps": _rounded_series(offered_down),
            "loss_up": _rounded_series(loss_series(samples, "up", o)),
            "loss_down": _rounded_series(loss_series(samples, "down", o)),
            "stats_video_tx_kbps": _rounded_series(stats_tx_series(h.events, o)),
            "tmmbr_kbps": [[round(t, 2), None if v is None else round(v, 1)]
                           for t, v in tmmbr_series(self.folder, pid, o)],
        }
        schedule = self.info["schedule"]
        caps = []
        for direction, offered, after in (("up", offered_up, sent), ("down", offered_down, received)):
            changes = cap_changes(schedule, name, pid, direction)
            if changes:
                # What the participant (or the relay towards it) tried to
                # send: the cap itself keeps what passes it under the cap.
                # The return after the cap is read from the media that
                # passed it (the link is wide again): toward the client
                # that leaves out the relay's probe padding; from it, the
                # relay does not tell a client's own probes from its media.
                series = offered or after
                for r in adaptation(changes, series, o, media=after):
                    r["direction"] = direction
                    r["series"] = "offered" if offered else "delivered"
                    if r["kind"] == "end":
                        r["return_series"] = "media" if after else r["series"]
                    caps.append(r)
        rec["adaptation"] = caps
        # The conversation under a cap on the downlink, from a while after
        # it starts.
        spans = capped_spans(cap_changes(schedule, name, pid, "down"), h.end)
        rec["under_cap"] = {"spans_s": [[rel(a), rel(b)] for a, b in spans], "streams": {}}
        if spans and h.start is not None:
            for other in senders:
                pairs = (rec["lip_sync"].get(other) or {}).get("_pairs") or []
                rec["under_cap"]["streams"][other] = under_cap_figures(frames.get(other, []), pairs, spans,
                                                                       self.off.get((name, other), ()))
        rec["outages"] = []
        for start, end in outages:
            entry = {"at_s": rel(start), "end_s": rel(end), "video_return_s": {}, "video_steady_s": {},
                     "video_current_s": {}, "replay_fps": {}, "audio_return_s": {}}
            for other in senders:
                new = new_frame_times(frames.get(other, []))
                first = next((t for t in new if t >= end), None)
                entry["video_return_s"][other] = None if first is None else _round((first - end) / 1000.0, 3)
                steady = None if h.end is None else steady_after(new, end, h.end)
                entry["video_steady_s"][other] = None if steady is None else _round((steady - end) / 1000.0, 3)
                current = None if h.end is None else current_after(frames.get(other, []), end, h.end)
                entry["video_current_s"][other] = None if current is None else _round((current - end) / 1000.0, 3)
                entry["replay_fps"][other] = _round(peak_rate(new, end, AFTER_OUTAGE_MS), 1) if new else None
                if other in clean and times is not None:
                    back = first_clean_after(times, clean[other], end)
                    entry["audio_return_s"][other] = None if back is None else _round((back - end) / 1000.0, 3)
                else:
                    entry["audio_return_s"][other] = None
            before, peak, ratio = send_burst(sent, (start - o) / 1000.0, (end - o) / 1000.0)
            entry["send_kbps_before"], entry["send_kbps_peak_after"] = _round(before, 1), _round(peak, 1)
            entry["send_burst_ratio"] = _round(ratio, 2)
            rec["outages"].append(entry)
        rec["requests"] = request_rates(samples, len(senders))
        rec["resources"] = resource_figures(h.folder, h.events, h.start, h.end, self.soak)
        rec["host_statistics"] = host_statistics(h.events, h.start, h.end)
        ends = [h.end] + [self.hosts[o].end for o in senders if o in self.hosts and self.hosts[o].hung_up]
        ends = [e for e in ends if e is not None]
        rec["statistics_vs_relay"] = statistics_against_relay(
            h.events, h.start, min(ends) if ends else None, samples,
            [relay_samples(self.folder, self.pid(o)) for o in senders], excluded, shown=frames,
            # Over the private transport the media streams count what its
            # resends left missing (6 % of a 10 % road), not the road's loss.
            counts=None if self.info.get("private") else receive_counts(h.folder),
            shown_there={o: frames_by_sender(self.hosts[o].events, self.plan).get(name, [])
                         for o in senders if o in self.hosts and self.hosts[o].start is not None},
            private=bool(self.info.get("private")))
        video_in = [] if self.info.get("private") else rate_series(
            samples, lambda c: _wire_bits(c, "in", STATS_KINDS["video"]), o, scale=1.0 / 1000.0)
        layers, anchors = layer_rates(h.folder)
        rec["rate_alarm"] = {"alarms": [list(a) for a in rate_alarms(h.folder)],
                             "announced_kbps": announced_video_kbps(self.folder, pid),
                             "relay_peak_kbps": _round(sustained_peak_kbps(video_in), 1),
                             "relay_second_kbps": _round(sustained_peak_kbps(video_in, 1), 1),
                             "layer_kbps": [[round((t - o) / 1000.0, 2), round(v, 1)] for t, v in layers],
                             # None where the log names no layer rate.
                             "unalarmed_above_layer_rate": unalarmed_above_layer_rate(
                                 video_in, layers, rate_alarm_times(h.folder, anchors), o) if layers else None}
        rec["_freezes"] = video_private
        return rec


def participant_record(folder, name):
    """Figures of participant ``name`` of the scenario in ``folder``, as a
    JSON-able dict."""
    return analysis.public(Scenario(folder).record(name))


def _machine(folder, span, records=None):
    lines = [s for s in _read_jsonl(os.path.join(folder, "machine.jsonl"))
             if _num(s.get("mono_ms")) and _num(s.get("busy_cores"))]
    if span[0] is not None:
        lines = [s for s in lines if span[0] <= s["mono_ms"] <= span[1]] or lines
    busy = [s["busy_cores"] for s in lines]
    shares = sorted(r["resources"]["cpu_wait_share"] for r in (records or {}).values()
                    if _num((r.get("resources") or {}).get("cpu_wait_share")))
    worst = shares[-1] if shares else None
    return {"busy_cores_mean": _round(sum(busy) / len(busy)) if busy else None,
            "busy_cores_max": _round(max(busy)) if busy else None,
            "cores": lines[-1].get("cores") if lines else None,
            "hosts_wait_share_median": shares[len(shares) // 2] if shares else None,
            "hosts_wait_share_worst": worst,
            "hosts_starved": None if worst is None else shares[len(shares) // 2] >= STARVED_WAIT_SHARE}


def _summary(scenario):
    records = {n: scenario.record(n) for n in scenario.info["names"]}
    ends = [h.end for h in scenario.hosts.values() if h.end is not None]
    span = (scenario.origin, max(ends) if ends else None)
    videos = [v for r in records.values() for v in r["video"].values() if v]
    audios = [a for r in records.values() for a in r["audio"].values() if a]
    caps = [c for r in records.values() for c in r["adaptation"]]
    fps = [v["fps"] for v in videos if v["fps"] is not None]
    syncs = [l for r in records.values() for l in r["lip_sync"].values() if l and l["count"]]
    capped = [u for r in records.values() for u in ((r.get("under_cap") or {}).get("streams") or {}).values()]

    def worst(key, pick=max):
        values = [u[key] for u in capped if u.get(key) is not None]
        return pick(values) if values else None

    return {
        "name": scenario.info.get("name"),
        "parties": scenario.info.get("parties", len(records)),
        "seconds": scenario.info.get("seconds"),
        "machine": _machine(scenario.folder, span, records),
        "jitter_ms": scenario_jitter_ms(scenario.info["schedule"]),
        "outages": len(all_outages(scenario.info["schedule"])),
        "rate_capped": any(_num((e.get("params") or {}).get("rate_kbps")) and e["params"]["rate_kbps"] > 0
                           for e in scenario.info["schedule"]),
        "headline": {
            "worst_longest_freeze_ms": max((v["longest_freeze_ms"] for v in videos
                                            if v["longest_freeze_ms"] is not None), default=None),
            "worst_freeze_after_settle_ms": max((v["longest_freeze_after_settle_ms"] for v in videos
                                                 if v["longest_freeze_after_settle_ms"] is not None), default=None),
            "worst_concealment_share": max((a["concealment_share"] for a in audios
                                            if a["concealment_share"] is not None), default=None),
            "mean_receive_fps": _round(sum(fps) / len(fps)) if fps else None,
            "worst_lip_sync_ms": _round(max((l["median_ms"] for l in syncs), key=abs, default=None), 1),
            "worst_lip_sync_p95_ms": _round(max((l["p95_abs_ms"] for l in syncs), default=None), 1),
            "under_cap_s": max((c["under_cap_s"] for c in caps if c.get("under_cap_s") is not None), default=None),
            "cap_recovery_s": max((c["recovered_s"] for c in caps if c.get("recovered_s") is not None),
                                  default=None),
            "cap_audio_latency_worst_ms": worst("audio_latency_worst_ms"),
            "cap_video_latency_p95_worst_ms": worst("video_latency_p95_ms"),
            "cap_lowest_1s_fps": worst("lowest_1s_fps", min),
            "caps_never_met": sum(1 for c in caps if c["kind"] == "drop" and c.get("under_cap_s") is None
                                  and not c.get("never_above"))
            + sum(1 for c in caps if c["kind"] == "end" and c.get("recovered_s") is None and not c.get("never_above")),
        },
        "participants": records,
    }


def scenario_summary(folder):
    """All participants' records, the machine's CPU and headline figures."""
    return analysis.public(_summary(Scenario(folder)))


# ---- conditions ----

def check_call(summary, lip_sync_ms=analysis.LIP_SYNC_BOUND_MS):
    """What every checked call holds, whatever its network: lip sync (each
    stream's median offset within ``lip_sync_ms``) and the reports about it,
    every leaver gone from the rosters of those who stay within a second,
    the stream list notified on a change of content. One line per
    failure."""
    failures = []
    parties = len(summary.get("participants") or {})
    for name, r in sorted((summary.get("participants") or {}).items()):
        if not r.get("connected"):
            continue
        failures.extend(analysis.sync_report_failures(name, r, parties))
        for other, figures in sorted((r.get("lip_sync") or {}).items()):
            line = analysis.lip_sync_failures(name, other, figures, bound_ms=lip_sync_ms)
            if line:
                failures.append(line)
        for other, took in sorted((r.get("roster_leaves") or {}).items()):
            if took is None:
                failures.append("%s: %s's leaving did not reach its roster within %d ms"
                                % (name, other, analysis.LEAVE_NOTICE_BOUND_MS))
        failures.extend(analysis.stream_list_failures(name, r.get("stream_lists")))
    return failures


def check_impaired(summary, freeze_ms=LONG_FREEZE_MS, conceal_share=0.10, recovery_s=2.0,
                   hangup_tolerance_s=1.0, lip_sync_ms=analysis.LIP_SYNC_BOUND_MS):
    """One line per failed condition of an impaired call (empty: passed)."""
    failures = check_call(summary, lip_sync_ms)
    for name, r in sorted((summary.get("participants") or {}).items()):
        planned = r.get("planned_seconds")
        if not r.get("connected"):
            failures.append("%s: did not connect" % name)
            continue
        short = (r.get("call_seconds") or 0) < planned - hangup_tolerance_s if planned is not None else False
        if planned is not None and (not r.get("hung_up") or short):
            failures.append("%s: left the call after %s s (%s), planned %.1f s"
                            % (name, r.get("call_seconds"), "hung up" if r.get("hung_up") else "no idle state",
                               planned))
        for other, v in sorted((r.get("video") or {}).items()):
            if v is None:
                continue
            longest = v.get("longest_freeze_outside_outages_ms")
            if longest is not None and longest > freeze_ms:
                failures.append("%s: %s's video froze for up to %.0f ms after the first %.0f s, outside outages "
                                "(%d freezes over 1 s; bound %.0f ms)"
                                % (name, other, longest, SETTLE_MS / 1000,
                                   v.get("freezes_over_1s_outside_outages") or 0, freeze_ms))
        for other, a in sorted((r.get("audio") or {}).items()):
            if a is not None and a.get("concealment_share") is not None and a["concealment_share"] >= conceal_share:
                failures.append("%s: %s's audio not clean in %.1f %% of windows (longest gap %.0f ms), bound %.0f %%"
                                % (name, other, 100 * a["concealment_share"], a["longest_gap_ms"],
                                   100 * conceal_share))
        for key, _, label in REQUEST_KINDS:
            rate = (r.get("requests") or {}).get(key)
            if rate is not None and rate > REQUESTS_PER_S:
                failures.append("%s: %s at %.1f per second and stream (the most over %.0f s), bound %.0f"
                                % (name, label, rate, REQUEST_WINDOW_MS / 1000, REQUESTS_PER_S))
        log = (((r.get("resources") or {}).get("growth") or {}).get("log_bytes") or {}).get("per_min")
        if log is not None and log > LOG_BYTES_PER_MIN:
            failures.append("%s: the SDK's log grew by %.2f MB a minute, bound %.2f MB"
                            % (name, log / 1e6, LOG_BYTES_PER_MIN / 1e6))
        for o in r.get("outages") or []:
            for other, back in sorted(o["video_steady_s"].items()):
                if back is None or back > recovery_s:
                    failures.append("%s: %s's video ran steadily again %s after the outage ending at %.1f s (first "
                                    "frame after %s, audio after %s), bound %.1f s"
                                    % (name, other, "never" if back is None else "%.2f s" % back, o["end_s"] or 0,
                                       _s(o["video_return_s"].get(other)), _s(o["audio_return_s"].get(other)),
                                       recovery_s))
    return failures


def check_goals(summary, goals):
    """One line per missed adaptation goal: every stream's frame rate after
    the settling time (``min_fps``), audio concealment (``conceal_share``),
    under a cap from CAP_SETTLE_MS after it starts the audio latency
    (``cap_audio_latency_ms``, its worst 5-s median), the pictures' latency
    p95 (``cap_video_latency_ms``) and no 1-s window of a shown stream under
    ``cap_window_fps``,
    the send rate under a dropped cap within ``under_cap_s`` and back to 80 %
    of its rate before within ``recovered_s`` of a cap's end, and after an
    outage the picture current within ``current_s`` of the link's return
    (video that came back but stayed late to the end fails) and the send
    burst under ``burst_ratio`` times the rate before."""
    failures = []
    for name, r in sorted((summary.get("participants") or {}).items()):
        if not r.get("connected"):
            continue
        for other, v in sorted((r.get("video") or {}).items()):
            fps = None if v is None else v.get("fps_after_settle")
            if "min_fps" in goals and (fps is None or fps < goals["min_fps"]):
                failures.append("%s: %s's video at %s frames/s after the first %.0f s, goal %.0f"
                                % (name, other, fps, SETTLE_MS / 1000, goals["min_fps"]))
        for other, a in sorted((r.get("audio") or {}).items()):
            share = None if a is None else a.get("concealment_share")
            if "conceal_share" in goals and share is not None and share >= goals["conceal_share"]:
                failures.append("%s: %s's audio concealed in %.1f %% of windows, goal under %.0f %%"
                                % (name, other, 100 * share, 100 * goals["conceal_share"]))
        for other, u in sorted(((r.get("under_cap") or {}).get("streams") or {}).items()):
            for key, goal, what, above in (
                    ("audio_latency_worst_ms", "cap_audio_latency_ms", "audio latency %.0f ms", True),
                    ("video_latency_p95_ms", "cap_video_latency_ms", "video latency p95 %.0f ms", True),
                    ("lowest_1s_fps", "cap_window_fps", "video at %.0f frames/s in a 1-s window", False)):
                value = u.get(key)
                if goal not in goals or value is None:
                    continue
                if (value >= goals[goal]) if above else (value < goals[goal]):
                    failures.append("%s: %s's %s under the cap, goal %s %.0f"
                                    % (name, other, what % value, "under" if above else "at least", goals[goal]))
        for c in r.get("adaptation") or []:
            if c.get("never_above"):
                continue
            if c["kind"] == "drop" and c.get("from_kbps") and "under_cap_s" in goals:
                took = c.get("under_cap_s")
                if took is None or took > goals["under_cap_s"]:
                    failures.append("%s: %s rate under the %.0f kbit/s cap set at %.1f s after %s, goal %.1f s"
                                    % (name, c["direction"], c["to_kbps"], c["at_s"], _s(took), goals["under_cap_s"]))
            if c["kind"] == "end" and "recovered_s" in goals:
                took = c.get("recovered_s")
                if took is None or took > goals["recovered_s"]:
                    failures.append("%s: %s rate back to 80 %% of %s kbit/s after %s from %.1f s, goal %.1f s"
                                    % (name, c["direction"], c.get("baseline_kbps"), _s(took), c["at_s"],
                                       goals["recovered_s"]))
        for o in r.get("outages") or []:
            for other, current in sorted(o.get("video_current_s", {}).items()):
                if "current_s" not in goals or o["video_return_s"].get(other) is None:
                    continue
                if current is None or current > goals["current_s"]:
                    late = "the rest of the call" if current is None else "%.2f s" % current
                    failures.append("%s: %s's picture late (over %.0f ms) for %s after the outage ending at %.1f s, "
                                    "goal %.1f s" % (name, other, CURRENT_LATENCY_MS, late, o["end_s"] or 0,
                                                     goals["current_s"]))
            ratio = o.get("send_burst_ratio")
            if "burst_ratio" in goals and ratio is not None and ratio > goals["burst_ratio"]:
                failures.append("%s: sent %.2f times its rate before the outage ending at %.1f s in a second after "
                                "it, goal %.1f" % (name, ratio, o["end_s"] or 0, goals["burst_ratio"]))
    return failures


def _s(value):
    return "never" if value is None else "%.2f s" % value


# ---- plot ----

def _series_kbps(record):
    net = record["network"]
    return net["send_offered_kbps"] or net["send_kbps"], net["receive_kbps"]


def plot(folder, path_png, scenario=None, summary=None):
    """One PNG: send and receive bitrates, loss and frame rates over time,
    with the schedule's changes and caps drawn."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    scenario = scenario or Scenario(folder)
    summary = summary or _summary(scenario)
    records = summary["participants"]
    origin = scenario.origin or 0.0
    # A soak adds what it samples: memory, threads, descriptors, log size.
    fig, axes = plt.subplots(5 if scenario.soak else 4, 1, figsize=(16, 15 if scenario.soak else 12), dpi=100,
                             sharex=True)
    send, recv, loss, fps = axes[:4]
    names = list(records)
    colour = {n: plt.get_cmap("tab10")(i % 10) for i, n in enumerate(names)}
    styles = ("-", "--", "-.", ":")

    def step(ax, series, **kw):
        # Each value is the rate of the second that ends at its time.
        ax.step(*step_points(series), where="pre", **kw)

    for name, r in records.items():
        c = colour[name]
        net = r["network"]
        s, d = _series_kbps(r)
        if s:
            step(send, s, color=c, label="%s sent" % name)
        if net["send_offered_kbps"] and net["send_kbps"]:
            step(send, net["send_kbps"], color=c, linestyle=":", label="%s arrived" % name)
        if net["stats_video_tx_kbps"]:
            send.plot(*zip(*net["stats_video_tx_kbps"]), color=c, linestyle="none", marker=".",
                      label="%s video (its stats)" % name)
        if net.get("tmmbr_kbps"):
            # A release lifts the limit: the line ends there.
            limits = [(t, math.nan if v is None else v) for t, v in net["tmmbr_kbps"]]
            limits.append((send.get_xlim()[1] if not s else s[-1][0], limits[-1][1]))
            send.step([t for t, _ in limits], [v for _, v in limits], where="post", color=c, linestyle="-.",
                      linewidth=1, label="%s TMMBR" % name)
        if d:
            step(recv, d, color=c, label=name)
        for direction, style in (("up", "-"), ("down", "--")):
            series = net["loss_" + direction]
            if series and any(v > 0 for _, v in series):
                step(loss, [(t, 100 * v) for t, v in series], color=c, linestyle=style,
                     label="%s %s" % (name, direction))
        h = scenario.hosts.get(name)
        if h is not None and h.start is not None:
            for i, (other, frames) in enumerate(sorted(frames_by_sender(h.events, scenario.plan).items())):
                times = np.asarray([(f[0] - origin) / 1000.0 for f in frames])
                bins = np.arange(math.floor(times.min()), math.ceil(times.max()) + 2)
                counts, _ = np.histogram(times, bins)
                fps.step(bins[:-1], counts, where="post", color=c, linestyle=styles[i % len(styles)],
                         label="%s <- %s" % (name, other))
        for other, spans in (r.get("_freezes") or {}).items():
            for a, b in spans:
                fps.axvspan((a - origin) / 1000.0, (b - origin) / 1000.0, color=c, alpha=0.15)
    right = max(ax.get_xlim()[1] for ax in axes)
    for name in records:
        pid = scenario.pid(name)
        for direction, ax in (("up", send), ("down", recv)):
            changes = cap_changes(scenario.info["schedule"], name, pid, direction)
            points = [((m - origin) / 1000.0, new) for m, _, new in changes]
            for (t, cap), nxt in zip(points, points[1:] + [(None, None)]):
                if cap:
                    ax.hlines(cap, t, nxt[0] if nxt[0] is not None else right, colors=[colour[name]],
                              linestyles="--", linewidth=2)
                    ax.annotate("%s cap" % name, (t, cap), fontsize=7, va="bottom", color=colour[name])
    for entry in scenario.info["schedule"]:
        t = (entry["mono_ms"] - origin) / 1000.0
        for ax in axes:
            ax.axvline(t, color="grey", linestyle=":", linewidth=1)
        label = ",".join("%s=%s" % kv for kv in sorted((entry.get("params") or {}).items())) or "cleared"
        who = entry.get("parties", entry.get("party", entry.get("participants")))
        who = "" if who is None else (",".join(map(str, who)) if isinstance(who, list) else str(who)) + " "
        send.annotate("%s%s %s" % (who, entry.get("direction", ""), label), (t, 1.0),
                      xycoords=("data", "axes fraction"),
                      fontsize=7, rotation=90, va="top", ha="right")
    titles = ("Send bitrate (kbit/s, dashed: cap, dash-dot: the relay's TMMBR)", "Receive bitrate (kbit/s)", "Loss per second (%)",
              "Frames rendered per second (shaded: freezes > 500 ms)",
              "Resident memory and log size (MiB, left); threads and descriptors (right)")
    if scenario.soak:
        _plot_resources(axes[4], scenario, records, colour, origin)
    for ax, title in zip(axes, titles):
        ax.set_title(title, fontsize=10)
        ax.grid(True, alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7, loc="best", ncol=2, framealpha=0.7)
        else:
            ax.text(0.5, 0.5, "no data", transform=ax.transAxes, ha="center", va="center", color="grey")
    axes[-1].set_xlabel("s from the first connection")
    fig.suptitle("Scenario %s" % summary.get("name"))
    fig.tight_layout()
    fig.savefig(path_png)
    plt.close(fig)
    return path_png


def _plot_resources(ax, scenario, records, colour, origin):
    counts = ax.twinx()
    for name in records:
        h = scenario.hosts.get(name)
        proc = [] if h is None else [s for s in _read_jsonl(os.path.join(h.folder, "proc.jsonl"))
                                     if _num(s.get("mono_ms"))]
        c = colour[name]
        for key, axis, style, label, scale in (("rss_kib", ax, "-", "memory", 1.0 / 1024),
                                               ("log_bytes", ax, ":", "log", 1.0 / (1 << 20)),
                                               ("threads", counts, "--", "threads", 1.0),
                                               ("fds", counts, "-.", "descriptors", 1.0)):
            points = [((s["mono_ms"] - origin) / 1000.0, s[key] * scale) for s in proc if _num(s.get(key))]
            if points:
                axis.plot(*zip(*points), color=c, linestyle=style, label="%s %s" % (name, label))
    if counts.get_legend_handles_labels()[0]:
        counts.legend(fontsize=7, loc="lower right", framealpha=0.7)


# ---- command line ----

def _f(value, pattern="%.1f"):
    return "-" if value is None else pattern % value


def _growth_lines(growth):
    """The soak's verdict on what it samples: floors of the first and last
    stretch after the warm-up (MiB), and whether each stays flat."""
    if not growth or not _num(growth.get("minutes")):
        return []
    def mib(key):
        g = growth.get(key) or {}
        a, b = g.get("from"), g.get("to")
        if not (_num(a) and _num(b)):
            return "-"
        text = "%.1f -> %.1f (%+.1f)" % (a / 1024.0, b / 1024.0, (b - a) / 1024.0)
        if _num(g.get("kib_per_hour")):
            text += " %+.1f MiB/h" % (g["kib_per_hour"] / 1024.0)
        return text
    def flat(key):
        return {True: "flat", False: "GROWING", None: "not judged"}[(growth.get(key) or {}).get("flat")]
    counts = " ".join("%s %s -> %s (%s)" % (label, _f((growth.get(key) or {}).get("from"), "%s"),
                                          _f((growth.get(key) or {}).get("to"), "%s"), flat(key))
                      for key, label in (("threads", "threads"), ("fds", "descriptors")))
    return ["  growth from %s s over %s min, lowest of the first and last stretch (MiB): resident %s %s; "
            "anonymous %s, live heap %s, allocator's free %s; %s; log %s B/min (%s)"
            % (_f(growth.get("from_s"), "%.0f"), _f(growth["minutes"], "%.1f"), mib("rss_kib"), flat("rss_kib"),
               mib("rss_anon_kib"), mib("heap_used_kib"), mib("heap_free_kib"), counts,
               _f((growth.get("log_bytes") or {}).get("per_min"), "%.0f"), flat("log_bytes"))]


def _by_span_lines(r):
    """Per sender, concealment and audio / video latency per span of
    BY_SPAN_MS (from the call's origin), where the call record has them."""
    lines = []
    for other in sorted(set(r.get("audio") or {}) | set(r.get("lip_sync") or {})):
        conceal = {t: share for t, share in ((r.get("audio") or {}).get(other) or {}).get("by_span") or []}
        latency = {t: (a, v) for t, a, v in ((r.get("lip_sync") or {}).get(other) or {}).get("by_span") or []}
        if not conceal and not latency:
            continue
        cells = []
        for t in sorted(set(conceal) | set(latency)):
            a, v = latency.get(t, (None, None))
            share = conceal.get(t)
            cells.append("%.0f: %s/%s/%s" % (t, "-" if share is None else "%.1f%%" % (100 * share),
                                              _f(a, "%.0f"), _f(v, "%.0f")))
        lines.append("  %s per %.0f s (from s: concealment/audio/video latency ms): %s"
                     % (other, BY_SPAN_MS / 1000.0, ", ".join(cells)))
    return lines


def table(summary):
    machine = summary["machine"]
    lines = ["scenario %s: %s parties; machine busy cores mean %s max %s"
             % (summary["name"], summary["parties"], _f(machine["busy_cores_mean"], "%.2f"),
                _f(machine["busy_cores_max"], "%.2f"))]
    if machine.get("hosts_wait_share_median") is not None:
        lines[0] += ("; hosts' threads waited for a core %.0f %% of their runnable time (median of hosts, "
                     "worst %.0f %%)%s" % (100 * machine["hosts_wait_share_median"],
                                          100 * machine["hosts_wait_share_worst"],
                                          ": STARVED, the call's figures show the machine's load"
                                          if machine.get("hosts_starved") else ""))
    hl = summary["headline"]
    lines.append("  worst freeze %s ms (after settle %s ms), worst concealment %s, mean fps %s, under cap %s s, "
                 "recovery %s s" % (_f(hl["worst_longest_freeze_ms"], "%.0f"),
                                    _f(hl["worst_freeze_after_settle_ms"], "%.0f"),
                                    _f(hl["worst_concealment_share"], "%.3f"), _f(hl["mean_receive_fps"]),
                                    _f(hl["under_cap_s"], "%.2f"), _f(hl["cap_recovery_s"], "%.2f")))
    if hl.get("cap_lowest_1s_fps") is not None or hl.get("cap_audio_latency_worst_ms") is not None:
        lines.append("  under the cap from %.0f s after it: worst audio latency %s ms (5-s median), worst video "
                     "latency p95 %s ms, lowest 1-s window %s frames/s"
                     % (CAP_SETTLE_MS / 1000, _f(hl["cap_audio_latency_worst_ms"], "%.0f"),
                        _f(hl["cap_video_latency_p95_worst_ms"], "%.0f"), _f(hl["cap_lowest_1s_fps"], "%.0f")))
    lines.append("  worst lip sync %s ms (p95 of |offset| %s ms; above 0 the sound comes after the picture)"
                 % (_f(hl.get("worst_lip_sync_ms"), "%.0f"), _f(hl.get("worst_lip_sync_p95_ms"), "%.0f")))
    for name, r in sorted(summary["participants"].items()):
        res = r["resources"]
        ret = r["retransmissions"]
        lines.append("%s: connected %s, %s s of call (planned %s), cpu %s cores (waiting for one %s), rss %s/%s KiB, "
                     "retransmission requests sent %s (NACKs %s), FEC rebuilt %s"
                     % (name, "yes" if r["connected"] else "NO", _f(r["call_seconds"]),
                        _f(r["planned_seconds"]), _f(res["cpu_cores"], "%.2f"), _f(res.get("cpu_wait_cores"), "%.2f"),
                        _f(res["rss_kib_10s"], "%s"), _f(res["rss_kib_end"], "%s"),
                        _f(_requests_sent(ret), "%s"), _f(ret["rtcp_send_nack"], "%s"),
                        _f(r.get("fec_recoveries"), "%s")))
        lines.extend(_growth_lines(res.get("growth")))
        requests = r.get("requests") or {}
        if any(v is not None for v in requests.values()):
            lines.append("  requests per second and stream (most over %.0f s): %s"
                         % (REQUEST_WINDOW_MS / 1000, ", ".join("%s %s" % (label, _f(requests.get(key), "%.2f"))
                                                               for key, _, label in REQUEST_KINDS)))
        for other, v in sorted(r["video"].items()):
            if v is None:
                lines.append("  video of %s: -" % other)
                continue
            lines.append("  video of %s: %.1f fps (%s after settle), longest freeze %s ms (%s after settle), "
                         "%d > 500 ms, latency p50 %s p95 %s ms"
                         % (other, v["fps"] or 0, _f(v["fps_after_settle"]), _f(v["longest_freeze_ms"], "%.0f"),
                            _f(v["longest_freeze_after_settle_ms"], "%.0f"), v["freezes_over_500ms"],
                            _f(v["latency_ms"]["p50"], "%.0f"), _f(v["latency_ms"]["p95"], "%.0f")))
        for other, a in sorted(r["audio"].items()):
            lines.append("  audio of %s: %s" % (other, "-" if a is None else "concealment %s of %d windows, longest "
                                                "gap %s ms" % (_f(a["concealment_share"], "%.3f"), a["windows"],
                                                               _f(a["longest_gap_ms"], "%.0f"))))
        for other, l in sorted((r.get("lip_sync") or {}).items()):
            lines.append("  lip sync of %s: offset %s ms, p95 of |offset| %s ms over %d s; audio latency %s ms, "
                         "video %s ms" % (other, _f(l["median_ms"], "%.0f"), _f(l["p95_abs_ms"], "%.0f"), l["count"],
                                          _f(l["audio_latency_ms"], "%.0f"), _f(l["video_latency_ms"], "%.0f")))
        lines.extend(_by_span_lines(r))
        if r.get("abnormal_video_delay_events") is not None:
            lines.append("  abnormal video delay events %s, call record lip sync %s"
                         % (r["abnormal_video_delay_events"], json.dumps(r.get("cdr_lipsync"), sort_keys=True)))
        for o in r.get("outages") or []:
            for other in sorted(o["video_return_s"]):
                lines.append("  outage %s-%s s, video of %s: back after %s s, steady after %s s, current after %s s, "
                             "peak %s new frames/s" % (_f(o["at_s"]), _f(o["end_s"]), other,
                                                        _f(o["video_return_s"][other], "%.2f"),
                                                        _f(o["video_steady_s"][other], "%.2f"),
                                                        _f((o.get("video_current_s") or {}).get(other), "%.2f"),
                                                        _f((o.get("replay_fps") or {}).get(other), "%.0f")))
            lines.append("  outage %s-%s s, sending: %s kbit/s before, peak %s after (%s x)"
                         % (_f(o["at_s"]), _f(o["end_s"]), _f(o.get("send_kbps_before"), "%.0f"),
                            _f(o.get("send_kbps_peak_after"), "%.0f"), _f(o.get("send_burst_ratio"), "%.2f")))
        for c in r["adaptation"]:
            lines.append("  cap %s %s -> %s kbit/s at %.1f s: %s" % (
                c["direction"], c["from_kbps"], c["to_kbps"], c["at_s"],
                "never above the cap" if c.get("never_above") else
                "under after %s s" % _f(c.get("under_cap_s"), "%.2f") if c["kind"] == "drop" else
                "back after %s s" % _f(c.get("recovered_s"), "%.2f") if c["kind"] == "end" else "raised"))
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("folder", help="the scenario's output folder")
    parser.add_argument("--plot", help="write the plot to this PNG")
    parser.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.folder):
        parser.error("%s is not a folder" % args.folder)
    scenario = Scenario(args.folder)
    summary = _summary(scenario)
    if args.plot:
        plot(args.folder, args.plot, scenario, summary)
    out = analysis.public(summary)
    if args.json:
        for name, r in sorted(out["participants"].items()):
            print(json.dumps(r, sort_keys=True))
        print(json.dumps({k: v for k, v in out.items() if k != "participants"}, sort_keys=True))
    else:
        print("\n".join(table(out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
