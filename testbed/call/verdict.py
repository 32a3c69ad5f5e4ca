"""The demo's verdict: one line from a call's summary.json and figures.json
and the machine's CPU use over the call.

    verdict.py OUT_FOLDER CORES BUSY_CORES

CORES: the cores the hosts may use (the demo's affinity, all of the
machine's without taskset); BUSY_CORES: how many of them were busy on
average while the call ran (from /proc/stat). Prints the line; exits 0 when
the call passed its checks, 1 when it did not."""

import json
import os
import sys

# Busy on this share of the cores or more, the machine had no CPU to spare:
# the hosts waited for it, and their frame rates and latencies say so.
STARVED_SHARE = 0.9


def call_cores(figures):
    """The cores the participants' hosts used together (CPU seconds per
    second, summed), or None when no host reported its CPU."""
    used = [h.get("cpu_per_s") for h in figures.values() if isinstance(h.get("cpu_per_s"), (int, float))]
    return sum(used) if used else None


def verdict(summary, figures, cores, busy_cores):
    """(passed, line)."""
    failures = summary.get("failures")
    codes = summary.get("exit_codes") or {}
    failed = failures is None or bool(failures) or any(code != 0 for code in codes.values())
    if failures is None:
        what = "FAILED: the call's checks did not run"
    elif failures:
        what = "FAILED: %d check(s) failed (the FAILED lines above)" % len(failures)
    elif failed:
        what = "FAILED: a host did not exit cleanly (exit codes %s)" % codes
    else:
        what = "passed"
    line = "demo %s: %s participant(s), %s s" % (what, summary.get("parties"), summary.get("seconds"))
    needed = call_cores(figures)
    starved = busy_cores is not None and cores and busy_cores >= STARVED_SHARE * cores
    if starved:
        line += ("; the hosts were starved of CPU (busy on %.1f of the %d cores they may use on average), "
                 "the call needed at least %s cores" % (busy_cores, cores,
                                                         "?" if needed is None else "%.1f" % needed))
    elif needed is not None:
        line += "; the call needed %.1f of the %s cores the hosts may use" % (needed, cores)
    return not failed, line


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    out, cores, busy = argv[1], int(argv[2]), float(argv[3])
    try:
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError) as error:
        print("demo FAILED: no summary of the call (%s)" % error)
        return 1
    try:
        with open(os.path.join(out, "figures.json"), encoding="utf-8") as f:
            figures = json.load(f)
    except (OSError, ValueError):
        figures = {}
    passed, line = verdict(summary, figures, cores, busy)
    print(line)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
