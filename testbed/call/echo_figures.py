"""Echo figures of a whole call whose participants sit in rooms.

Each participant's microphone hears its own tone, taking turns on the clock
(on for on_ms of every on_ms + off_ms of CLOCK_MONOTONIC), and what its
speaker plays, a little later and weaker (the device file's room). From the
speakers' WAV files and the hosts' logs:

  - echo return loss through the call, per participant X: X's tone as its
    peers hear it directly, against X's tone coming back to X's own speaker
    through its peers' rooms and enhancement, both while X alone talks and
    from CONVERGE_MS after X was first heard;
  - the near end kept in double talk, per pair (near Y, far X): Y's tone as
    X hears it while both talk, against while Y alone talks;
  - the enhancement's CPU per 10 ms of its output, from the lines its stage
    logs (a call that logs none did not run the enhancement).

A window counts for a state only when every party's turn stayed the same
from SETTLE_MS before it to its end: the path through the call and the
suppression's reaction take well under that.
"""

import glob
import math
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import analysis  # noqa: E402

WINDOW_MS = 100
SETTLE_MS = 1000
STATE_STEP_MS = 50
CONVERGE_MS = 2000
# A tone counts as first heard at this far below the level it was sent at.
HEARD_BELOW_DB = 20.0
FLOOR_DB = -120.0
GOALS = {"erl_db": 35.0, "double_talk_db": 3.0}
# Without --echo-goals a call fails on double talk only when the far end no
# longer hears the near talker as speech: suppressed by this much or more.
# The goal above is printed beside the figure either way.
NEAR_TALKER_LOST_DB = 10.0
CPU_LINE = re.compile(r"AudioEnhancementProcessor\((.*?)\) cpu ([0-9.]+) ms per 10 ms over (\d+) ms")


def talking(turns, mono_ms):
    """Whether a party with ``turns`` ((on_ms, off_ms) or None: always)
    talks at ``mono_ms``."""
    if not turns or not turns[1]:
        return True
    on, off = turns
    return mono_ms % (on + off) < on


def steady_state(plan, start_ms, end_ms, settle_ms=SETTLE_MS):
    """{party: talking} when no party's turn changed from ``settle_ms``
    before ``start_ms`` to ``end_ms``, else None."""
    state = None
    t = start_ms - settle_ms
    while True:
        now = {name: talking(p.get("turns"), t) for name, p in plan.items()}
        if state is None:
            state = now
        elif now != state:
            return None
        if t >= end_ms:
            return state
        t = min(t + STATE_STEP_MS, end_ms)


def speaker_windows(folder, frequencies, window_ms=WINDOW_MS):
    """[(mono_ms, [level dBFS per frequency])] of the participant's speaker
    WAV, one per window; [] when it has none."""
    wav = os.path.join(folder, "speaker.wav")
    side_path = wav + ".json"
    if not os.path.exists(wav) or not os.path.exists(side_path):
        return []
    side = analysis.read_timeline(side_path)
    side = side[0] if side else {}
    rate, blocks = analysis.wav_blocks(wav, 10)
    mono = analysis.sample_clock(side, rate)
    size = int(rate * window_ms / 1000)
    out, index = [], 0
    for block in blocks:
        for begin in range(0, len(block) - size + 1, size):
            bands, _ = analysis.band_levels(block[begin:begin + size], rate, frequencies)
            at = mono(index + begin)
            if at is not None:
                out.append((at, [max(level, FLOOR_DB) for level, _ in bands]))
        index += len(block)
    return out


def power_mean_db(levels):
    if not levels:
        return None
    return 10 * math.log10(sum(10 ** (v / 10) for v in levels) / len(levels))


def cpu_figures(folder):
    """(mean ms of CPU per 10 ms of output, output ms it covers) from the
    participant's SDK logs; (None, 0) when they hold none."""
    total_ms, covered = 0.0, 0
    for path in sorted(glob.glob(os.path.join(folder, "sdk-log", "veskSdk*.log*"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = CPU_LINE.search(line)
                if m:
                    over = int(m.group(3))
                    total_ms += float(m.group(2)) * over
                    covered += over
    return (total_ms / covered if covered else None), covered


def call_figures(out, plan, windows_of=None):
    """The echo figures of the call in ``out`` (one folder per party) as the
    ``plan`` ran it: {party: {"tone": (hz, dB), "turns": ...}}."""
    names = sorted(plan)
    frequencies = [plan[n]["tone"][0] for n in names]
    windows = {n: (windows_of or speaker_windows)(os.path.join(out, n), frequencies) for n in names}
    states = {n: [steady_state(plan, at, at + WINDOW_MS) for at, _ in windows[n]] for n in names}

    def first_heard(x):
        i = names.index(x)
        heard = [at for y in names if y != x for at, levels in windows[y]
                 if levels[i] >= plan[x]["tone"][1] - HEARD_BELOW_DB]
        return min(heard) if heard else None

    def levels(at_party, of_party, want, since):
        i = names.index(of_party)
        return [lv[i] for (at, lv), state in zip(windows[at_party], states[at_party])
                if state is not None and at >= since and all(state[n] == want.get(n, False) for n in names)]

    figures = {"erl": {}, "double_talk": {}, "cpu": {}, "goals": dict(GOALS)}
    for x in names:
        heard = first_heard(x)
        since = None if heard is None else heard + CONVERGE_MS
        alone = {x: True}
        direct = echo = None
        if since is not None:
            direct = power_mean_db([v for y in names if y != x for v in levels(y, x, alone, since)])
            echo = power_mean_db(levels(x, x, alone, since))
        figures["erl"][x] = {"direct_db": direct, "echo_db": echo,
                             "erl_db": None if direct is None or echo is None else direct - echo}
        for far in names:
            if far == x or since is None:
                continue
            near_alone = power_mean_db(levels(far, x, alone, since))
            both = power_mean_db(levels(far, x, {x: True, far: True}, since))
            figures["double_talk"]["%s@%s" % (x, far)] = {
                "alone_db": near_alone, "double_talk_db": both,
                "difference_db": None if near_alone is None or both is None else both - near_alone}
        cpu, covered = cpu_figures(os.path.join(out, x))
        figures["cpu"][x] = {"ms_per_10ms": cpu, "output_ms": covered}
    return figures


def failures(figures, enhancement=True, goals=False):
    """One line per condition failed (empty: passed): the return loss goal,
    the enhancement's CPU lines (it ran), and the near talker kept within
    the double-talk goal (``goals``) or at least not lost."""
    double_talk_bound = GOALS["double_talk_db"] if goals else NEAR_TALKER_LOST_DB
    out = []
    for name, erl in sorted(figures["erl"].items()):
        if erl["erl_db"] is None:
            out.append("%s: no echo return loss (its tone was never heard alone after convergence)" % name)
        elif erl["erl_db"] < GOALS["erl_db"]:
            out.append("%s: echo return loss through the call %.1f dB, goal >= %.0f dB"
                       % (name, erl["erl_db"], GOALS["erl_db"]))
    for pair, dt in sorted(figures["double_talk"].items()):
        if dt["difference_db"] is None:
            out.append("%s: no double-talk figure (no windows of the near talker alone and with the far end)" % pair)
        elif abs(dt["difference_db"]) > double_talk_bound:
            out.append("%s: the near talker at %+.1f dB in double talk against alone, bound %.0f dB"
                       % (pair, dt["difference_db"], double_talk_bound))
    if enhancement:
        for name, cpu in sorted(figures["cpu"].items()):
            if cpu["ms_per_10ms"] is None:
                out.append("%s: its log has no enhancement CPU figures: the enhancement did not run" % name)
    return out


def _db(value):
    return "-" if value is None else "%.1f" % value


def summary_lines(figures):
    lines = ["echo (goals: return loss >= %.0f dB, near talker in double talk within %.0f dB of alone)"
             % (GOALS["erl_db"], GOALS["double_talk_db"])]
    for name, erl in sorted(figures["erl"].items()):
        cpu = figures["cpu"].get(name, {}).get("ms_per_10ms")
        lines.append("  %s: return loss %s dB (direct %s, echo %s dBFS; goal %s), enhancement CPU %s ms per 10 ms"
                     % (name, _db(erl["erl_db"]), _db(erl["direct_db"]), _db(erl["echo_db"]),
                        "-" if erl["erl_db"] is None else "met" if erl["erl_db"] >= GOALS["erl_db"] else "missed",
                        "-" if cpu is None else "%.3f" % cpu))
    for pair, dt in sorted(figures["double_talk"].items()):
        difference = dt["difference_db"]
        lines.append("  %s: near talker %s dBFS alone, %s in double talk (%s dB, goal %s)"
                     % (pair, _db(dt["alone_db"]), _db(dt["double_talk_db"]),
                        "-" if difference is None else "%+.1f" % difference,
                        "-" if difference is None else
                        "met" if abs(difference) <= GOALS["double_talk_db"] else "missed"))
    return lines
