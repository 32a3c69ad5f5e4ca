"""Reads what sample hosts left after a call (timeline.jsonl, speaker.wav)
and turns it into figures and pass/fail conditions.

Everything here is a pure function of files and plain data, so the tests can
feed it synthetic timelines and WAVs. Times are CLOCK_MONOTONIC milliseconds
("mono_ms"), which every host and the speaker WAV's side file share.

Levels are in dBFS with a full-scale sine at 0 dBFS (a sine of amplitude A
reads 20*log10(A)), so a tone generated at -12 dBFS reads -12 here.
"""

import bisect
import json
import math
import os
import wave

import numpy as np

WINDOW_MS = 50
# A tone counts as heard in a window when its band is no more than this far
# below the level it was sent at; silence and comfort noise sit far lower.
PRESENCE_DB = 20.0
FREQUENCY_TOLERANCE = 0.02
LEVEL_TOLERANCE_DB = 6.0
FIRST_HEARD_BOUND_MS = 1000
MUTE_STOP_BOUND_MS = 500
UNMUTE_RETURN_BOUND_MS = 1000
# Memory counts as flat when, from 10 s of call on, it grows by no more than
# this share of itself or this many KiB a minute, whichever is larger; a span
# shorter than FLAT_MIN_SPAN_MS after 10 s is not judged.
FLAT_SHARE_PER_MIN = 0.05
FLAT_KIB_PER_MIN = 8192
FLAT_MIN_SPAN_MS = 20000
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer")
# A participant's leaving reaches the others' rosters within this bound.
LEAVE_NOTICE_BOUND_MS = 1000
# The stream list reaches the host when what the host sees of it changed;
# the SDK drops a list equal to the one it passed on, so a repeat is a fault
# (a layout that only reordered its tiles once reached the host 13-15 times
# a second, and lists that differed only in fields the host does not see
# about once a second).
# The event id of every event the system gives no id of its own.
SHARED_EVENT_ID = 0
# Call states in onCallStateChanged.
CONNECTED, IDLE = 0, 1


# ---- reading ----

def read_timeline(path):
    """The timeline's objects in order; lines that are not JSON objects
    (a partly written last line) are left out."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                events.append(event)
    return events


def read_wav(path):
    """(mono float samples in [-1, 1), rate); channels are averaged."""
    with wave.open(path, "rb") as w:
        channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(frames)
    if width != 2:
        raise ValueError("%s: %d-byte samples, expected 16-bit" % (path, width))
    samples = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
    usable = len(samples) - len(samples) % channels
    samples = samples[:usable].reshape(-1, channels).mean(axis=1)
    return samples, rate


def wav_blocks(path, seconds):
    """(rate, generator of mono float blocks of ``seconds``): a long call's
    WAV is read a piece at a time."""
    w = wave.open(path, "rb")
    channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
    if width != 2:
        w.close()
        raise ValueError("%s: %d-byte samples, expected 16-bit" % (path, width))

    def blocks():
        try:
            while True:
                raw = w.readframes(rate * seconds)
                if not raw:
                    return
                s = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0
                s = s[:len(s) - len(s) % channels].reshape(-1, channels).mean(axis=1)
                yield s
        finally:
            w.close()
    return rate, blocks()


# ---- audio ----

def band_levels(window, rate, frequencies, fft_size=16384):
    """For each frequency: (level dBFS of the band within +-5 % of it, the
    band's peak frequency). Also returns the window's dominant frequency."""
    n = len(window)
    taper = np.hanning(n)
    spectrum = np.abs(np.fft.rfft(window * taper, fft_size)) ** 2
    # Parseval on the tapered, zero-padded transform: the mean square of the
    # band's part of the signal, one-sided.
    scale = 2.0 / (fft_size * np.sum(taper ** 2))
    bin_hz = rate / fft_size

    def peak_frequency(lo, hi):
        k = lo + int(np.argmax(spectrum[lo:hi]))
        if 0 < k < len(spectrum) - 1:
            a, b, c = (math.log(max(spectrum[i], 1e-30)) for i in (k - 1, k, k + 1))
            denom = a - 2 * b + c
            offset = 0.5 * (a - c) / denom if denom != 0 else 0.0
            return (k + offset) * bin_hz
        return k * bin_hz

    bands = []
    for f in frequencies:
        lo = max(1, int(f * 0.95 / bin_hz))
        hi = min(len(spectrum), int(f * 1.05 / bin_hz) + 2)
        ms = float(np.sum(spectrum[lo:hi]) * scale)
        bands.append((10 * math.log10(max(ms * 2, 1e-20)), peak_frequency(lo, hi)))
    dominant = peak_frequency(1, len(spectrum))
    return bands, dominant


def tone_windows(samples, rate, frequencies, window_ms=WINDOW_MS):
    """One dict a window: its first sample, overall level, dominant
    frequency, and per frequency the band level and peak frequency."""
    size = int(rate * window_ms / 1000)
    out = []
    for begin in range(0, len(samples) - size + 1, size):
        window = samples[begin:begin + size]
        rms = float(np.sqrt(np.mean(window ** 2)))
        bands, dominant = band_levels(window, rate, frequencies)
        out.append({"sample": begin,
                    "level_db": 20 * math.log10(max(rms * math.sqrt(2), 1e-10)),
                    "dominant_hz": dominant,
                    "bands": bands})
    return out


def sample_clock(side, rate):
    """A function from sample index to mono_ms, from the WAV's side file:
    its start, and the points where playing skipped ahead ("resync")."""
    start = side.get("start_mono_ms")
    points = sorted((r["sample"], r["mono_ms"]) for r in side.get("resync", [])
                    if isinstance(r, dict) and "sample" in r and "mono_ms" in r)

    def mono(index):
        base_sample, base_ms = 0, start
        for sample, ms in points:
            if sample > index:
                break
            base_sample, base_ms = sample, ms
        return None if base_ms is None else base_ms + (index - base_sample) * 1000.0 / rate
    return mono


def tone_presence(windows, index, expected_db, window_ms=WINDOW_MS):
    """Summary of one tone (the ``index``-th frequency) over the windows:
    which windows hear it, first heard, its gaps, median level and frequency."""
    heard = [w["bands"][index][0] >= expected_db - PRESENCE_DB for w in windows]
    times = [w["ms"] for w in windows]
    gaps, gap_start = [], None
    first = next((i for i, h in enumerate(heard) if h), None)
    last = max((i for i, h in enumerate(heard) if h), default=None)
    if first is not None:
        for i in range(first, last + 1):
            if not heard[i] and gap_start is None:
                gap_start = times[i]
            elif heard[i] and gap_start is not None:
                gaps.append([gap_start, times[i]])
                gap_start = None
    on = [w for w, h in zip(windows, heard) if h]
    return {
        "heard_windows": len(on),
        "windows": len(windows),
        "first_heard_ms": None if first is None else times[first],
        "last_heard_ms": None if last is None else times[last] + window_ms,
        "gaps_ms": gaps,
        "level_db": float(np.median([w["bands"][index][0] for w in on])) if on else None,
        "frequency_hz": float(np.median([w["bands"][index][1] for w in on])) if on else None,
        "_heard": heard,
    }


def analyse_speaker(wav_path, side_path, connected_mono_ms, tones, markers=None):
    """Audio heard from the connection on. ``tones``: {party: (hz, dBFS)}
    of the other parties. Returns per party its presence summary (times in
    ms after connection) and the dominant frequency and level overall; with
    ``markers`` ({party: (hz, dBFS)}) also when each party's marker onsets
    played ("_marker_onsets_ms", mono ms, only with a side file). Without
    a side file or a connection time the WAV's first sample counts as the
    connection."""
    samples, rate = read_wav(wav_path)
    side = {}
    if os.path.exists(side_path):
        with open(side_path, encoding="utf-8") as f:
            side = json.load(f)
    mono = sample_clock(side, rate)
    onsets = {}
    for party, (hz, level_db) in sorted((markers or {}).items()):
        if side.get("start_mono_ms") is None:
            break
        centres, amplitude = marker_envelope(samples, rate, hz)
        onsets[party] = [mono(at) for at in marker_onsets(centres, amplitude, level_db)]
    parties = sorted(tones)
    windows = []
    for w in tone_windows(samples, rate, [tones[p][0] for p in parties]):
        at = mono(w["sample"])
        w["ms"] = (w["sample"] * 1000.0 / rate if at is None or connected_mono_ms is None
                   else at - connected_mono_ms)
        if w["ms"] > -WINDOW_MS:
            windows.append(w)
    result = {"rate": rate, "seconds": len(samples) / float(rate), "windows": len(windows), "tones": {}}
    on = [w for w in windows if w["level_db"] > -60]
    result["dominant_hz"] = float(np.median([w["dominant_hz"] for w in on])) if on else None
    result["level_db"] = float(np.median([w["level_db"] for w in on])) if on else None
    for i, party in enumerate(parties):
        summary = tone_presence(windows, i, tones[party][1])
        summary["expected_hz"], summary["expected_db"] = tones[party]
        result["tones"][party] = summary
    result["_windows"] = windows
    result["_marker_onsets_ms"] = onsets
    return result


def tone_heard_between(summary, windows, from_ms, to_ms):
    """Whether the tone is heard in any window overlapping [from_ms, to_ms)."""
    return any(h for w, h in zip(windows, summary["_heard"])
               if w["ms"] + WINDOW_MS > from_ms and w["ms"] < to_ms)


def mute_effect(summary, windows, mute_ms, unmute_ms):
    """When the tone stopped after a mute at ``mute_ms`` and came back after
    the unmute (ms after connection, both None when not seen)."""
    heard = summary["_heard"]
    stopped = next((w["ms"] for w, h in zip(windows, heard) if w["ms"] >= mute_ms and not h), None)
    back = None
    if unmute_ms is not None:
        back = next((w["ms"] for w, h in zip(windows, heard) if w["ms"] >= unmute_ms and h), None)
    silent_until_unmute = stopped is not None and not tone_heard_between(
        summary, windows, stopped + WINDOW_MS, unmute_ms if unmute_ms is not None else stopped + WINDOW_MS)
    return {"stopped_after_ms": None if stopped is None else stopped - mute_ms,
            "back_after_ms": None if back is None else back - unmute_ms,
            "stayed_silent": silent_until_unmute}


# ---- lip sync ----

# A sender's microphone adds its marker tone for the first MARKER_MS of every
# whole second of CLOCK_MONOTONIC, and its camera burns each picture's
# capture time into it: the second a marker onset stands for is found again
# in the pictures. The marker's band is read through two box filters of
# MARKER_BOX_MS each (a triangle 30 ms wide: its sidelobes keep the other
# tones' bands out), one value a millisecond.
MARKER_MS = 200
MARKER_BOX_MS = 15
# An onset: the band reaches half the marker's level after staying under it
# for MARKER_QUIET_MS, and stays there for most of MARKER_HOLD_MS.
MARKER_QUIET_MS = 500
MARKER_HOLD_MS = 100
# The picture of a marked second: the first captured within this of it.
MARKER_PICTURE_MS = 100
# Lip sync's goal, and the bound a checked call holds it to: the median
# offset of every stream. Release-built calls on a loaded machine hold the
# goal (-10 to +20 ms: the video follows the time of the sound heard); the
# sanitizer-built calls of 10 s pair only 4-12 marked seconds, at 6-20
# pictures a second, and their medians reached +159 ms on a machine at load
# average 27 (the sound 429 ms late), so the check guards against lip sync
# coming apart with 41 ms to spare.
LIP_SYNC_GOAL_MS = 45.0
LIP_SYNC_BOUND_MS = 200.0
# Checked once a stream has this many marked seconds paired, counted from
# this long after both ends connected.
LIP_SYNC_MIN_PAIRS = 3
LIP_SYNC_SETTLE_MS = 3000


def marker_envelope(samples, rate, hz, box_ms=MARKER_BOX_MS):
    """(sample index of each value's centre, amplitude of ``samples`` near
    ``hz``), one value a millisecond: the signal moved down by ``hz`` and
    averaged twice over ``box_ms``. A sine of amplitude A reads A."""
    box = max(1, int(rate * box_ms / 1000))
    if len(samples) < 2 * box:
        return np.zeros(0), np.zeros(0)
    z = samples * np.exp(-2j * np.pi * hz / rate * np.arange(len(samples)))
    for _ in range(2):
        c = np.concatenate([[0], np.cumsum(z)])
        z = (c[box:] - c[:-box]) / box
    step = max(1, rate // 1000)
    index = np.arange(0, len(z), step)
    # Each pass's value k averages samples k .. k + box - 1.
    return index + (box - 1), 2 * np.abs(z[index])


def marker_onsets(centres, amplitude, level_db, quiet_ms=MARKER_QUIET_MS, hold_ms=MARKER_HOLD_MS):
    """Sample positions (fractional) where a marker of ``level_db`` begins:
    the envelope crosses half its level (interpolated between values) after
    ``quiet_ms`` under it and stays over it for 80 % of ``hold_ms``."""
    if len(amplitude) < 2:
        return []
    half = 10 ** (level_db / 20.0) / 2
    above = amplitude >= half
    out = []
    for i in np.flatnonzero(~above[:-1] & above[1:]) + 1:
        if i < quiet_ms or above[i - quiet_ms:i].any() or i + hold_ms > len(above):
            continue
        if np.count_nonzero(above[i:i + hold_ms]) < 0.8 * hold_ms:
            continue
        a, b = amplitude[i - 1], amplitude[i]
        out.append(float(centres[i - 1] + (half - a) / (b - a) * (centres[i] - centres[i - 1])))
    return out


def wav_marker_onsets(path, markers, block_s=60, carry_s=2):
    """{party: [sample positions of its marker onsets]} in the speaker WAV
    at ``path``; ``markers``: {party: (hz, dBFS)}. Read a minute at a time,
    each piece with the two seconds before it (an onset needs the quiet
    before it)."""
    rate, blocks = wav_blocks(path, block_s)
    out = {party: [] for party in markers}
    carry, offset = np.zeros(0), 0
    for block in blocks:
        data = np.concatenate([carry, block])
        base = offset - len(carry)
        for party, (hz, level_db) in markers.items():
            centres, amplitude = marker_envelope(data, rate, hz)
            for at in marker_onsets(centres, amplitude, level_db):
                if not out[party] or base + at > out[party][-1] + rate / 2:
                    out[party].append(base + at)
        offset += len(block)
        carry = data[-carry_s * rate:]
    return out


def marked_second_guess(played, latency):
    """The second a marker onset played at ``played`` (mono ms) marks, by
    the sound's latency before it (None for the call's first onset). The
    tone says nothing of which second it marks, only where in a second it
    was played: the first onset is taken to come within a second of its
    marking, each later one the marked second that keeps the latency
    nearest the one before."""
    second = math.floor(played / 1000.0) * 1000.0
    if latency is not None:
        second -= 1000.0 * max(0, round((latency - (played - second)) / 1000.0))
    return second


def lip_sync(onsets_ms, frames, picture_ms=MARKER_PICTURE_MS, spans=None):
    """The offset of a sender's sound from its picture at one receiver.
    ``onsets_ms``: when its marker onsets played (mono ms), every one the
    receiver heard; ``spans``: [(from, to)] mono ms,
    when given only the onsets within them are counted; ``frames``:
    [(rendered mono ms, latency ms or None)] of its pictures. The picture of
    a marked second S is the first captured in [S, S + picture_ms), shown
    at its render time less its capture's distance from S. Offset = played
    time - that time: above 0 the sound comes after the picture. The
    second an onset marks is the guess from the latency before it
    (marked_second_guess), or a second either side of it where the guess
    puts the sound over half a second from its picture and the other
    second nearer: the sound's latency can move by more than half a second
    between two onsets (a first onset behind a start's queue, a buffer let
    go), and a guess from the latency alone is then a whole second out.
    Returns
    {"count", "median_ms", "p95_abs_ms", "audio_latency_ms",
    "video_latency_ms"} (medians; None without pairs), and "_pairs":
    [(played, audio latency, video latency)]."""
    shown = {}
    for mono, latency in frames:
        if latency is None:
            continue
        capture = mono - latency
        if capture not in shown or mono < shown[capture]:
            shown[capture] = mono
    captures = sorted(shown)
    offsets, audio, video, pairs = [], [], [], []
    def picture_latency(second):
        k = bisect.bisect_left(captures, second)
        if k == len(captures) or captures[k] >= second + picture_ms:
            return None
        return shown[captures[k]] - captures[k]

    previous = None
    for played in sorted(onsets_ms):
        second = marked_second_guess(played, previous)
        latency = picture_latency(second)
        if latency is not None and abs(played - second - latency) > 500.0:
            # A whole second out: the sound's latency moved by more than
            # half a second since the onset before.
            for other in (second - 1000.0, second + 1000.0):
                other_latency = picture_latency(other) if other <= played else None
                if other_latency is not None and \
                        abs(played - other - other_latency) < abs(played - second - latency):
                    second, latency = other, other_latency
        previous = played - second
        if latency is None:
            continue
        if spans is not None and not any(a <= played <= b for a, b in spans):
            continue
        offsets.append(played - second - latency)
        audio.append(played - second)
        video.append(latency)
        pairs.append((played, played - second, latency))
    return {"count": len(offsets),
            "median_ms": percentile(offsets, 50),
            "p95_abs_ms": percentile([abs(o) for o in offsets], 95),
            "audio_latency_ms": percentile(audio, 50),
            "video_latency_ms": percentile(video, 50),
            "_offsets": offsets,
            "_pairs": pairs}


def lip_sync_failures(receiver, sender, figures, bound_ms=LIP_SYNC_BOUND_MS, min_pairs=LIP_SYNC_MIN_PAIRS):
    """The failure line of one stream's lip sync (``figures`` from
    lip_sync), or None."""
    if not figures or figures["count"] < min_pairs:
        return "%s: %s's lip sync not measured (%s marked seconds paired with pictures, expected >= %d)" % (
            receiver, sender, figures["count"] if figures else 0, min_pairs)
    if abs(figures["median_ms"]) > bound_ms:
        return "%s: %s's sound %+.0f ms from its picture (median of %d s; audio latency %.0f ms, video %.0f ms), " \
               "bound %.0f ms" % (receiver, sender, figures["median_ms"], figures["count"],
                                  figures["audio_latency_ms"], figures["video_latency_ms"], bound_ms)
    return None


# ---- timeline ----

def percentile(values, q):
    if not values:
        return None
    return float(np.percentile(np.asarray(values, dtype=np.float64), q))


def call_span(events):
    """(connected mono_ms, end mono_ms): from the first connected state to
    the idle state after it, else to the last line."""
    connected = next((e for e in events if e.get("ev") == "onCallStateChanged" and e.get("state") == CONNECTED),
                     None)
    if connected is None:
        return None, None
    start = connected.get("mono_ms")
    end = next((e.get("mono_ms") for e in events if e.get("ev") == "onCallStateChanged"
                and e.get("state") == IDLE and e.get("mono_ms", 0) > start), None)
    if end is None:
        end = max((e.get("mono_ms", start) for e in events), default=start)
    return start, end


def video_streams(events, start, end):
    """Per remote source: frames, rate over the call, distinct counters and
    their rate, decreases of the counter, latency p50/p95."""
    # Frames name their source; whether a source is a content share is also
    # told by the stream list.
    listed = [s for e in events if e.get("ev") == "onVideoStreamsChanged"
              for s in (e.get("streams") or []) if isinstance(s, dict)]
    content_sources = {str(s.get("source")) for s in listed if s.get("content")}
    owners = {str(s.get("source")): (s.get("name") or "", s.get("uri") or "") for s in listed}
    streams = {}
    for e in events:
        if e.get("ev") != "frame":
            continue
        content = bool(e.get("content")) or str(e.get("source")) in content_sources
        key = ("content:" if content else "") + str(e.get("source"))
        s = streams.setdefault(key, {"content": content, "frames": 0, "counters": [],
                                     "latency": [], "sizes": set(), "frame_ms": [], "timed": []})
        s["frames"] += 1
        if isinstance(e.get("mono_ms"), (int, float)):
            s["frame_ms"].append((e["mono_ms"], e.get("counter") if isinstance(e.get("counter"), int) else None))
        s["sizes"].add("%sx%s" % (e.get("width"), e.get("height")))
        if isinstance(e.get("counter"), int):
            s["counters"].append(e["counter"])
        if isinstance(e.get("capture_ms"), (int, float)) and isinstance(e.get("mono_ms"), (int, float)):
            # The picture carries the low 32 bits of its capture time: on a
            # machine up for more than 49.7 days the clock has passed them.
            latency = (e["mono_ms"] - e["capture_ms"] + (1 << 31)) % (1 << 32) - (1 << 31)
            s["latency"].append(latency)
            s["timed"].append((e["mono_ms"], latency))
    span_s = max((end - start) / 1000.0, 1e-3) if start is not None and end is not None else None
    out = {}
    for key, s in streams.items():
        counters = s["counters"]
        distinct = len(set(counters))
        decreases = sum(1 for a, b in zip(counters, counters[1:]) if b < a)
        out[key] = {
            "content": s["content"],
            "name": owners.get(key.split(":", 1)[-1] if s["content"] else key, ("", ""))[0],
            "uri": owners.get(key.split(":", 1)[-1] if s["content"] else key, ("", ""))[1],
            "frames": s["frames"],
            "fps": None if span_s is None else s["frames"] / span_s,
            "sizes": sorted(s["sizes"]),
            "counters_read": len(counters),
            "distinct_counters": distinct,
            "counter_fps": None if span_s is None else distinct / span_s,
            "counter_decreases": decreases,
            "counter_advancing": distinct >= 2 and decreases == 0,
            "latency_ms": {"p50": percentile(s["latency"], 50), "p95": percentile(s["latency"], 95)},
            "_frame_ms": s["frame_ms"],
            "_timed": s["timed"],
        }
    return out


def rates_while_present(hosts, plan):
    """Each people stream's rates (frames and distinct counters per second)
    over the time its sender was in the call with the receiver, not over the
    receiver's whole call: whoever stays after another left would otherwise
    show that other's video diluted by the seconds it was gone. Changes
    ``hosts`` in place."""
    names = sorted(hosts)
    for name in names:
        h = hosts[name]
        if h.get("connected_mono_ms") is None or h.get("end_mono_ms") is None:
            continue
        people = {k: s for k, s in h["video"].items() if not s["content"]}
        others = [o for o in names if o != name]
        for other, stream in assign_streams(people, others, plan).items():
            o = hosts[other]
            if o.get("connected_mono_ms") is None or o.get("end_mono_ms") is None:
                continue
            start = max(h["connected_mono_ms"], o["connected_mono_ms"])
            end = min(h["end_mono_ms"], o["end_mono_ms"])
            if end <= start:
                continue
            inside = [(t, c) for t, c in stream.get("_frame_ms") or [] if start <= t <= end]
            span_s = (end - start) / 1000.0
            stream["fps"] = len(inside) / span_s
            stream["counter_fps"] = len({c for _, c in inside if c is not None}) / span_s
            stream["present_s"] = round(span_s, 2)


def _find_numbers(record, key):
    """Every number under ``key`` anywhere in a nested record."""
    found = []
    if isinstance(record, dict):
        for k, v in record.items():
            if k == key and isinstance(v, (int, float)) and not isinstance(v, bool):
                found.append(v)
            else:
                found.extend(_find_numbers(v, key))
    elif isinstance(record, list):
        for v in record:
            found.extend(_find_numbers(v, key))
    return found


def usage_figures(events, start, end):
    usage = [e for e in events if e.get("ev") == "usage" and isinstance(e.get("mono_ms"), (int, float))]
    figures = {"cpu_per_s": None, "rss_kib_10s": None, "rss_kib_end": None, "memory_flat": None,
               "threads_max": max((e.get("threads", 0) for e in usage), default=None)}
    if start is None or not usage:
        return figures
    during = [e for e in usage if start <= e["mono_ms"] <= end + 1000] or usage
    if len(during) >= 2 and during[-1]["mono_ms"] > during[0]["mono_ms"]:
        figures["cpu_per_s"] = ((during[-1].get("cpu_ms", 0) - during[0].get("cpu_ms", 0))
                                / (during[-1]["mono_ms"] - during[0]["mono_ms"]))
    at10 = next((e for e in during if e["mono_ms"] >= start + 10000), during[-1])
    figures["rss_kib_10s"] = at10.get("rss_kib")
    figures["rss_kib_end"] = during[-1].get("rss_kib")
    span_ms = during[-1]["mono_ms"] - at10["mono_ms"]
    if figures["rss_kib_10s"] is not None and figures["rss_kib_end"] is not None and span_ms >= FLAT_MIN_SPAN_MS:
        per_min = (figures["rss_kib_end"] - figures["rss_kib_10s"]) * 60000.0 / span_ms
        figures["memory_flat"] = per_min <= max(FLAT_SHARE_PER_MIN * figures["rss_kib_10s"], FLAT_KIB_PER_MIN)
    return figures


def stats_figures(events):
    stats = [e for e in events if e.get("ev") == "stats"]
    rtts = [v for e in stats for v in _find_numbers(e, "rtt") if v > 0]
    rx = [v for e in stats for v in _find_numbers(e, "rxLost")]
    tx = [v for e in stats for v in _find_numbers(e, "txLost")]
    return {"records": len(stats), "rtt_ms_avg": sum(rtts) / len(rtts) if rtts else None,
            "rx_lost_max": max(rx, default=None), "tx_lost_max": max(tx, default=None)}


def analyse_host(name, folder, tones=None, exit_code=None, stderr_text="", markers=None):
    """Everything the summary says about one host. ``tones`` and
    ``markers``: {party: (hz, dBFS)} of the other parties."""
    events = read_timeline(os.path.join(folder, "timeline.jsonl"))
    t0 = next((e["mono_ms"] - e.get("t", 0) for e in events if isinstance(e.get("mono_ms"), (int, float))), None)
    start, end = call_span(events)
    logins = [e for e in events if e.get("ev") == "onLoginStateChanged"]
    roster = [e.get("num") for e in events if e.get("ev") == "onRosterChanged" and isinstance(e.get("num"), int)]
    exit_line = next((e for e in reversed(events) if e.get("ev") == "exit"), None)
    host = {
        "name": name,
        "events": len(events),
        "logged_in": any(e.get("state") == 0 or str(e.get("state")).lower() in ("logged_in", "loggedin")
                         for e in logins),
        "login_states": [e.get("state") for e in logins],
        "connected": start is not None,
        "connected_mono_ms": start,
        "connected_after_ms": None if start is None or t0 is None else start - t0,
        "end_mono_ms": end,
        "call_seconds": None if start is None else (end - start) / 1000.0,
        "call_states": [e.get("state") for e in events if e.get("ev") == "onCallStateChanged"],
        "hung_up": start is not None and any(e.get("ev") == "onCallStateChanged" and e.get("state") == IDLE
                                             and e.get("mono_ms", 0) > start for e in events),
        "roster_max": max(roster, default=0),
        "roster": roster,
        "roster_events": [(e.get("mono_ms"), e.get("num"), len(e.get("deleted") or []))
                          for e in events if e.get("ev") == "onRosterChanged"],
        "stream_lists": [(e.get("mono_ms"), sorted({str(x.get("name")) for x in (e.get("streams") or [])
                                                     if isinstance(x, dict)}))
                         for e in events if e.get("ev") == "onVideoStreamsChanged"],
        "stream_list_changes": stream_list_changes([e.get("streams") or [] for e in events
                                                    if e.get("ev") == "onVideoStreamsChanged"]),
        "actions": [{"op": e.get("op"), "mono_ms": e.get("mono_ms"),
                     "after_connect_ms": None if start is None else e.get("mono_ms", 0) - start}
                    for e in events if e.get("ev") == "action"],
        "video": video_streams(events, start, end),
        "stats": stats_figures(events),
        "exit_line": None if exit_line is None else exit_line.get("code"),
        "exit_code": exit_code,
        "sanitizer_report": any(mark in (stderr_text or "") for mark in SANITIZER_MARKS),
    }
    host.update(sdk_log_facts(folder))
    host["content_frames"] = sum(s["frames"] for s in host["video"].values() if s["content"])
    host.update(usage_figures(events, start, end))
    wav = os.path.join(folder, "speaker.wav")
    host["audio"] = None
    if tones and os.path.exists(wav):
        try:
            host["audio"] = analyse_speaker(wav, wav + ".json", start, tones, markers)
        except (ValueError, EOFError, wave.Error) as error:
            host["audio"] = {"error": str(error)}
    return host


# Every occurrence of an event (an alarm among them) the SDK reports, once.
EVENT_MARK = "report event name="
# Reported when a received stream's audio and video times share no base.
ABNORMAL_VIDEO_DELAY_MARK = EVENT_MARK + "JITTER_ABNORMAL_VIDEO_DELAY"
# The renderer could not set up its picture conversion (its pixel shader file
# missing beside the host program): the host draws through another road.
RENDER_SETUP_FAULT_MARK = "CreatePixelShader hr = "
CDR_MARK = "CDR string size="


def cdr_of_line(line):
    """The call record a line of the SDK's log carries, or None."""
    at = line.find("str=", line.find(CDR_MARK)) if CDR_MARK in line else -1
    if at < 0:
        return None
    try:
        value, _ = json.JSONDecoder().raw_decode(line[at + 4:])
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def sdk_log_facts(folder):
    """From the host's SDK log: how often it reported audio and video of a
    stream without a common time base, and the last call record's lip-sync
    histogram and its audio send delay ({"delay_ms": sum over its packets,
    "packets": packets timed}; None without a log or a record)."""
    facts = {"abnormal_video_delay_events": None, "cdr_lipsync": None, "render_setup_faults": None,
             "events_logged": None, "cdr_audio_send": None}
    try:
        f = open(os.path.join(folder, "sdk-log", "veskSdk.log"), encoding="utf-8", errors="replace")
    except OSError:
        return facts
    with f:
        count = 0
        render_faults = 0
        events = 0
        for line in f:
            if EVENT_MARK in line:
                events += 1
            if ABNORMAL_VIDEO_DELAY_MARK in line:
                count += 1
            if RENDER_SETUP_FAULT_MARK in line:
                render_faults += 1
            cdr = cdr_of_line(line)
            if cdr is not None:
                audio = (cdr.get("media") or {}).get("audio") or {}
                lipsync = audio.get("lipsync")
                facts["cdr_lipsync"] = lipsync if isinstance(lipsync, dict) else None
                ain = audio.get("ain") or {}
                timed = (ain.get("atxDelay"), ain.get("atxDelayNum"))
                facts["cdr_audio_send"] = ({"delay_ms": timed[0], "packets": timed[1]}
                                           if all(isinstance(v, int) for v in timed) else None)
        facts["abnormal_video_delay_events"] = count
        facts["render_setup_faults"] = render_faults
        facts["events_logged"] = events
    return facts


# ---- the service's side ----

# Timeline kinds of the loopback service that say a client sent what a real
# service would refuse; any of them fails a checked call.
FAULT_KINDS = ("rest.bad_signature", "sig.bad_frame", "sig.parse_error", "sig.offer_refused",
               "control.unknown_type", "control.bad_datagram", "control.bad_message", "control.bad_ack",
               "relay.unannounced_ssrc")
# Relay drops of packets that were malformed (not those of a policy, such
# as video nobody asked for).
MALFORMED_DROPS = ("short", "no_channel", "unknown_channel", "tag", "malformed_rtp", "malformed_rtcp",
                   "malformed_control", "malformed_private")
# Close codes the service sends for a broken websocket session.
BAD_CLOSE_CODES = (1002, 1003, 1007, 1009)
STATISTICS_TYPE = 13
EVENT_REPORT_TYPE = 12


def service_report(path):
    """What the service's timeline (its standard output) says about the
    clients: {"faults": [lines], "statistics": {pid: [(mono, decoded
    report)]}, "events": {pid: [(mono, event text)]}, "event_reports": {pid:
    [[(event id, occurrences) of one report]]}, "presence": {pid: [join
    mono, leave mono]}} (mono: seconds)."""
    report = {"faults": [], "statistics": {}, "events": {}, "event_reports": {}, "presence": {}}
    for e in read_timeline(path):
        kind = str(e.get("kind", ""))
        if kind in ("conf.join", "conf.leave") and e.get("pid") is not None:
            span = report["presence"].setdefault(e["pid"], [None, None])
            span[0 if kind == "conf.join" else 1] = e.get("mono")
        elif (kind in FAULT_KINDS or kind.startswith("control.bad_")
                or (kind.startswith("ws.") and kind.endswith("_ignored"))):
            detail = {k: v for k, v in e.items() if k not in ("kind", "seq", "t", "mono")}
            report["faults"].append("%s %s" % (kind, json.dumps(detail, sort_keys=True)[:200]))
        elif kind == "ws.closed" and e.get("sent") in BAD_CLOSE_CODES:
            report["faults"].append("ws.closed: the service closed %s's session with %s (the client sent %s)"
                                    % (e.get("uri"), e.get("sent"), e.get("code")))
        elif kind == "relay.drop" and e.get("reason") in MALFORMED_DROPS:
            report["faults"].append("relay.drop: %s from participant %s (%s so far)"
                                    % (e.get("reason"), e.get("pid"), e.get("count")))
        elif kind == "control.message" and e.get("handled") and isinstance(e.get("value"), dict):
            pid = e.get("pid")
            if e.get("msg_type") == STATISTICS_TYPE:
                report["statistics"].setdefault(pid, []).append((e.get("mono"), e["value"]))
            elif e.get("msg_type") == EVENT_REPORT_TYPE:
                for event in e["value"].get("events", []):
                    report["events"].setdefault(pid, []).append((e.get("mono"), event.get("text", "")))
                report["event_reports"].setdefault(pid, []).append(
                    [(event.get("first"), event.get("second")) for event in e["value"].get("events", [])])
    return report


def roster_leave_ms(roster_events, roster_max, left_ms, bound_ms=LEAVE_NOTICE_BOUND_MS):
    """Ms from a participant's hang-up at ``left_ms`` to the first roster
    change within ``bound_ms`` of it that shows a participant gone (fewer
    than ``roster_max``, or one deleted); None when none does.
    ``roster_events``: [(mono_ms, num, deleted count)]."""
    if left_ms is None:
        return None
    for t, num, deleted in roster_events:
        if t is not None and left_ms - bound_ms <= t <= left_ms + bound_ms and (
                (isinstance(num, int) and num < roster_max) or deleted):
            return t - left_ms
    return None


def stream_list_changes(lists):
    """{"notices", "repeats", "reordered"} of a host's stream lists
    (``lists``: [[entry as logged, in order]] per notice): how many came,
    how many held what the one before held, and of those how many only in
    another order."""
    out = {"notices": len(lists), "repeats": 0, "reordered": 0}
    for before, now in zip(lists, lists[1:]):
        key = [json.dumps(x, sort_keys=True) for x in now]
        last = [json.dumps(x, sort_keys=True) for x in before]
        if sorted(key) == sorted(last):
            out["repeats"] += 1
            out["reordered"] += key != last
    return out


def stream_list_failures(name, changes):
    """The failure lines of one host's stream-list notices
    (stream_list_changes)."""
    if not changes:
        return []
    out = []
    if changes["reordered"]:
        out.append("%s: the stream list came %d times with only its order changed" % (name, changes["reordered"]))
    unchanged = changes["repeats"] - changes["reordered"]
    if unchanged:
        out.append("%s: the stream list came %d times unchanged (of %d)" % (name, unchanged, changes["notices"]))
    return out


# The reports' audio send delay counts 10 ms to the nearest: a mean under
# this reads 0.
SEND_DELAY_ROUNDS_TO_ZERO_MS = 5.0


def check_service(report, logged=None, timed=None):
    """The service's fault lines, and the 2-second statistics reports of
    every participant: present, plausible, the audio send delay measured.
    Events (alarms among them) reported once: an event at most once in a
    report, and with ``logged`` ({pid: occurrences its SDK logged}) no more
    occurrences than the SDK logged. An audio send delay of 0 in every
    report passes where ``timed`` ({pid: the call record's audio send delay,
    {"delay_ms", "packets"}}) shows packets timed at a mean that rounds to
    0."""
    failures = ["service: " + line for line in report["faults"]]
    for pid, reports in sorted(report.get("event_reports", {}).items(), key=lambda item: str(item[0])):
        # Id 0 is shared by the events that have no id of their own, so two
        # of them may come in one report.
        ids = [[event for event, _ in entries if event != SHARED_EVENT_ID] for entries in reports]
        twice = sorted({event for one in ids for event in one if one.count(event) > 1}, key=str)
        if twice:
            failures.append("service: participant %s reported event %s twice in one report"
                            % (pid, ", ".join(str(event) for event in twice)))
        told = sum(n for entries in reports for _, n in entries if isinstance(n, int))
        if logged is not None and logged.get(pid) is not None and told > logged[pid]:
            failures.append("service: participant %s reported %d event occurrences, its SDK logged %d"
                            % (pid, told, logged[pid]))
    for pid, (joined, left) in sorted(report["presence"].items(), key=lambda item: str(item[0])):
        reports = [value for _, value in report["statistics"].get(pid, [])]
        if joined is None or left is None:
            continue
        seconds = left - joined
        if seconds < 8:
            continue
        # One report every 2 s; the first comes once the call has settled.
        want = int(seconds / 2) - 3
        if len(reports) < want:
            failures.append("service: participant %s sent %d statistics reports in %.0f s, expected >= %d"
                            % (pid, len(reports), seconds, want))
            continue
        settled = reports[2:] or reports
        if not any((r.get("audio_send_delay") or 0) > 0 for r in settled):
            record = (timed or {}).get(pid) or {}
            packets, delay = record.get("packets"), record.get("delay_ms")
            if not packets:
                failures.append("service: participant %s reported an audio send delay of 0 in every report"
                                "%s" % (pid, "" if record else " (and its call record timed no packet)"
                                        if timed is not None and pid in timed else ""))
            elif delay / packets >= SEND_DELAY_ROUNDS_TO_ZERO_MS:
                failures.append("service: participant %s reported an audio send delay of 0 in every report, "
                                "its call record %.1f ms a packet" % (pid, delay / float(packets)))
        for r in settled:
            wrong = [name for name in ("plc_pct", "audio_recv_lost", "video_recv_lost")
                     if r.get(name) is not None and r[name] > 100]
            if wrong:
                failures.append("service: participant %s reported %s above 100 %%"
                                % (pid, ", ".join("%s %s" % (n, r[n]) for n in wrong)))
                break
    return failures


# ---- conditions ----

def check(hosts, plan):
    """The e2e conditions; returns one line per failure (empty: passed).

    ``hosts``: {name: analyse_host result}. ``plan``: {name: {"fps", "tone":
    (hz, dB), "seconds", "actions": [...]}}, what each host was told to do."""
    failures = []
    names = sorted(hosts)
    n = len(names)
    for name in names:
        h = hosts[name]
        if not h["logged_in"]:
            failures.append("%s: did not log in (login states %s)" % (name, h["login_states"]))
        if not h["connected"]:
            failures.append("%s: did not connect (call states %s)" % (name, h["call_states"]))
            continue
        if h["roster_max"] != n:
            failures.append("%s: saw a roster of %s, expected %d" % (name, h["roster_max"], n))
        if not h["hung_up"]:
            failures.append("%s: hang-up did not reach it (no idle state after connected)" % name)
        failures.extend(sync_report_failures(name, h, n))
        failures.extend(stream_list_failures(name, h.get("stream_list_changes")))
        if h.get("render_setup_faults"):
            failures.append("%s: its renderer could not set up its pixel shader (%d log lines)"
                            % (name, h["render_setup_faults"]))
        if h["exit_code"] != 0 or h["exit_line"] != 0:
            failures.append("%s: did not shut down cleanly (exit status %s, exit line %s)"
                            % (name, h["exit_code"], h["exit_line"]))
        if h["sanitizer_report"]:
            failures.append("%s: sanitizer report on its standard error" % name)
        people = {k: s for k, s in h["video"].items() if not s["content"]}
        others = [o for o in names if o != name]
        streams_of = assign_streams(people, others, plan)
        for other in others:
            want = plan[other].get("min_fps", plan[other]["fps"] / 2.0)
            best = streams_of.get(other)
            if best is None:
                failures.append("%s: rendered no video of %s" % (name, other))
            elif not best["counter_advancing"] or (best["counter_fps"] or 0) < want:
                failures.append("%s: %s's frame counter advanced at %.1f/s (%d distinct, %d backwards), "
                                "expected >= %.1f/s" % (name, other, best["counter_fps"] or 0,
                                                        best["distinct_counters"], best["counter_decreases"], want))
            failures.extend(_audio_failures(name, h, other, plan[other], hosts[other]))
            if best is not None:
                failures.extend(_lip_sync_failures(name, h, other, plan[other], hosts[other], best))
            if any(a["op"] == "share" for a in plan[other].get("actions", [])) and h["content_frames"] == 0:
                failures.append("%s: %s's content share did not reach it (no content frames)" % (name, other))
        # Whoever stays longer sees the first one leave in its roster, within
        # a second of the leaver's hang-up.
        for other in names:
            if other == name or plan[other]["seconds"] >= plan[name]["seconds"]:
                continue
            left = hosts[other]["end_mono_ms"] if hosts[other]["hung_up"] else None
            if roster_leave_ms(h["roster_events"], h["roster_max"], left) is None:
                failures.append("%s: %s's leaving did not reach its roster within %d ms (roster changes at %s)"
                                % (name, other, LEAVE_NOTICE_BOUND_MS,
                                   [None if t is None or left is None else round(t - left)
                                    for t, _, _ in h["roster_events"]]))
    return failures


def assign_streams(people, others, plan):
    """{party: its stream among ``people``}: by the display name or call URI
    the stream list gave, the rest by rate (fastest first) in party order."""
    out, free = {}, dict(people)
    for other in others:
        display = plan[other].get("display_name", "")
        key = next((k for k, s in free.items() if (display and s.get("name") == display)
                    or (s.get("uri") and str(s.get("uri")).split("@")[0].split(":")[-1] == other)), None)
        if key is not None:
            out[other] = free.pop(key)
    ranked = sorted(free.values(), key=lambda s: s["counter_fps"] or 0, reverse=True)
    for other in others:
        if other not in out and ranked:
            out[other] = ranked.pop(0)
    return out


def _audio_failures(name, h, other, other_plan, other_host):
    audio = h["audio"]
    if audio is None or "error" in (audio or {}):
        return ["%s: no speaker WAV to read (%s)" % (name, (audio or {}).get("error", "missing"))]
    tone = audio["tones"].get(other)
    if tone is None:
        return ["%s: %s's tone was not analysed" % (name, other)]
    hz, db = other_plan["tone"]
    out = []
    if tone["first_heard_ms"] is None:
        return ["%s: never heard %s's %.0f Hz tone" % (name, other, hz)]
    # The tone can reach this side only once the other side is in the call too.
    joined_ms = 0.0
    if other_host["connected_mono_ms"] is not None:
        joined_ms = max(0.0, other_host["connected_mono_ms"] - h["connected_mono_ms"])
    if tone["first_heard_ms"] - joined_ms > FIRST_HEARD_BOUND_MS:
        out.append("%s: first heard %s's tone %.0f ms after both were connected, expected <= %d ms"
                   % (name, other, tone["first_heard_ms"] - joined_ms, FIRST_HEARD_BOUND_MS))
    if abs(tone["frequency_hz"] - hz) > FREQUENCY_TOLERANCE * hz:
        out.append("%s: %s's tone at %.1f Hz, expected %.1f Hz +- 2 %%" % (name, other, tone["frequency_hz"], hz))
    if abs(tone["level_db"] - db) > LEVEL_TOLERANCE_DB:
        out.append("%s: %s's tone at %.1f dBFS, expected %.1f dBFS +- 6 dB" % (name, other, tone["level_db"], db))
    mute = next((a for a in other_host["actions"] if a["op"] == "mute"), None)
    unmute = next((a for a in other_host["actions"] if a["op"] == "unmute"), None)
    muted_in_plan = any(a["op"] == "mute" for a in other_plan.get("actions", []))
    if muted_in_plan and (mute is None or h["connected_mono_ms"] is None):
        out.append("%s: %s's mute action is not in its timeline" % (name, other))
    elif mute is not None:
        mute_ms = mute["mono_ms"] - h["connected_mono_ms"]
        unmute_ms = None if unmute is None else unmute["mono_ms"] - h["connected_mono_ms"]
        effect = mute_effect(tone, audio["_windows"], mute_ms, unmute_ms)
        if effect["stopped_after_ms"] is None or effect["stopped_after_ms"] > MUTE_STOP_BOUND_MS:
            out.append("%s: %s's mute stopped the tone after %s ms, expected <= %d ms"
                       % (name, other, _ms(effect["stopped_after_ms"]), MUTE_STOP_BOUND_MS))
        if unmute_ms is not None and (effect["back_after_ms"] is None
                                      or effect["back_after_ms"] > UNMUTE_RETURN_BOUND_MS):
            out.append("%s: %s's unmute brought the tone back after %s ms, expected <= %d ms"
                       % (name, other, _ms(effect["back_after_ms"]), UNMUTE_RETURN_BOUND_MS))
    return out


def _lip_sync_failures(name, h, other, other_plan, other_host, stream):
    """Lip sync of ``other``'s stream at ``name``, measured once both have
    been in the call for LIP_SYNC_SETTLE_MS (kept in h["lip_sync"])."""
    audio = h["audio"]
    if not other_plan.get("marker") or not audio or "error" in audio:
        return []
    onsets = (audio.get("_marker_onsets_ms") or {}).get(other)
    if onsets is None or h["connected_mono_ms"] is None or other_host["connected_mono_ms"] is None:
        return []
    settled = max(h["connected_mono_ms"], other_host["connected_mono_ms"]) + LIP_SYNC_SETTLE_MS
    figures = lip_sync(onsets, stream.get("_timed") or [], spans=[(settled, math.inf)])
    h.setdefault("lip_sync", {})[other] = figures
    line = lip_sync_failures(name, other, figures)
    return [line] if line else []


def sync_report_failures(name, h, parties):
    """The abnormal-delay event comes at most once per received stream, and
    the call record's lip-sync histogram counts something in a call of
    LIP_SYNC_SETTLE_MS and more."""
    out = []
    events = h.get("abnormal_video_delay_events")
    if events is not None and events > max(parties - 1, 1):
        out.append("%s: reported audio and video without a common time base %d times, expected at most once "
                   "per received stream (%d)" % (name, events, max(parties - 1, 1)))
    lipsync = h.get("cdr_lipsync")
    if (h.get("call_seconds") or 0) * 1000 >= 2 * LIP_SYNC_SETTLE_MS and parties > 1 and lipsync is not None \
            and not any(v for v in lipsync.values() if isinstance(v, (int, float))):
        out.append("%s: the call record's lip-sync histogram is all zero (%s)" % (name, json.dumps(lipsync)))
    return out


def _ms(value):
    return "never" if value is None else "%.0f" % value


# ---- output ----

def public(value):
    """``value`` without the working fields (keys starting with "_")."""
    if isinstance(value, dict):
        return {k: public(v) for k, v in value.items() if not str(k).startswith("_")}
    if isinstance(value, (list, tuple)):
        return [public(v) for v in value]
    return value


def figures(hosts):
    """The benchmark's figures per host."""
    out = {}
    for name, h in sorted(hosts.items()):
        streams = {k: s for k, s in h["video"].items() if not s["content"]}
        latencies = [s["latency_ms"] for s in streams.values() if s["latency_ms"]["p50"] is not None]
        out[name] = {
            "cpu_per_s": h["cpu_per_s"],
            "rss_kib_10s": h["rss_kib_10s"],
            "rss_kib_end": h["rss_kib_end"],
            "memory_flat": h["memory_flat"],
            "fps": {k: s["fps"] for k, s in streams.items()},
            "latency_ms": {"p50": max((l["p50"] for l in latencies), default=None),
                           "p95": max((l["p95"] for l in latencies), default=None)},
        }
    return out


def _f(value, pattern="%.1f"):
    return "-" if value is None else pattern % value


def summary_lines(hosts):
    lines = []
    for name, h in sorted(hosts.items()):
        lines.append("%s: logged in %s, connected %s (after %s ms), roster %d, exit %s"
                     % (name, "yes" if h["logged_in"] else "NO", "yes" if h["connected"] else "NO",
                        _f(h["connected_after_ms"], "%.0f"), h["roster_max"], h["exit_code"]))
        for key, s in sorted(h["video"].items()):
            label = key + (" (%s)" % s["name"] if s["name"] else "")
            if s["content"]:
                lines.append("  content %s: %d frames, %s fps, %s" % (label, s["frames"], _f(s["fps"]),
                                                                     "/".join(s["sizes"])))
                continue
            lines.append("  video %s: %d frames, %s fps, counter %s (%d distinct), latency p50 %s ms p95 %s ms, %s"
                         % (label, s["frames"], _f(s["fps"]), "advancing" if s["counter_advancing"] else "NOT advancing",
                            s["distinct_counters"], _f(s["latency_ms"]["p50"], "%.0f"),
                            _f(s["latency_ms"]["p95"], "%.0f"), "/".join(s["sizes"])))
        audio = h["audio"]
        if audio and "error" not in audio:
            lines.append("  audio: %.1f s, dominant %s Hz at %s dBFS" % (
                audio["seconds"], _f(audio["dominant_hz"]), _f(audio["level_db"])))
            for party, t in sorted(audio["tones"].items()):
                lines.append("    %s's %.0f Hz tone: %s Hz at %s dBFS, first heard %s ms after connection, "
                             "gaps %s" % (party, t["expected_hz"], _f(t["frequency_hz"]), _f(t["level_db"]),
                                          _f(t["first_heard_ms"], "%.0f"),
                                          ", ".join("%.0f-%.0f ms" % (a, b) for a, b in t["gaps_ms"]) or "none"))
        elif audio:
            lines.append("  audio: " + audio["error"])
        st = h["stats"]
        lines.append("  network: %d stats records, rtt avg %s ms, lost rx %s tx %s; content frames %d"
                     % (st["records"], _f(st["rtt_ms_avg"]), _f(st["rx_lost_max"], "%s"),
                        _f(st["tx_lost_max"], "%s"), h["content_frames"]))
        lines.append("  cpu %s core, rss %s KiB at 10 s, %s KiB at end (%s)"
                     % (_f(h["cpu_per_s"], "%.2f"), _f(h["rss_kib_10s"], "%s"), _f(h["rss_kib_end"], "%s"),
                        {True: "flat", False: "GROWING", None: "too short to judge"}[h["memory_flat"]]))
    return lines
