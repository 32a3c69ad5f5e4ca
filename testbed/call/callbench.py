#!/usr/bin/python3
"""Calls under impaired networks: runs scenarios through the loopback
service's relay impairment and writes their figures.

    callbench.py --host-binary B --library L [--scenario NAME ...] [--parties N]
                 [--seconds S] [--soak MINUTES] [--out DIR] [--check | --check-statistics]

Each scenario is one whole call (testbed/call/run_call.py does the call:
namespaces, service, one sample host per participant); while it runs, the
impairment schedule of the scenario is applied to every participant through
the service's admin port, the relay's counters are sampled every second
(DIR/NAME/relay.jsonl), each host's memory, threads, descriptors, CPU and log
size (DIR/NAME/pN/proc.jsonl; every 10 s in a soak) and the machine's CPU
(DIR/NAME/machine.jsonl). Afterwards each participant's figures go to
DIR/NAME/record-pN.json, the scenario's to DIR/NAME/summary.json and a plot
to DIR/NAME/plot.png; DIR/callbench.json gathers every scenario's summary.

Impairments apply to the link toward each participant ("down": relay to
client), so what a receiver sees is what its own network did; a rate cap is
the receiver's downlink. Times in a schedule count from the moment every
participant has joined the conference.

--soak MINUTES runs the soak scenario alone (two parties, 5 % loss, 30 ms
jitter) for that long. --check asserts the impaired-call conditions on each
scenario (exit status 1 with one line per failed condition);
--check-statistics only the hosts' statistics against the relay, the
service's fault lines, lip sync, the roster on a leave and the stream list's
notices (a call whose quality goals are not asserted yet).

Exit status 77 with a "skipped: ..." line when namespaces cannot be made.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import callfigures  # noqa: E402
import echo_figures  # noqa: E402
import run_call  # noqa: E402
import road  # noqa: E402

SAMPLE_S = 1.0
SOAK_SAMPLE_S = 10.0
JOIN_BOUND_S = 30.0
# The service stands for a conference server on a machine of its own, but a
# scenario that pins its hosts to a few cores runs it on the same cores (it
# has the bench's affinity, which the hosts take the first cores of): in the
# 8-party call on 4 cores the hosts' media threads, several of them in the
# round-robin class, kept it waiting for a core for 26-32 s of a 40 s call,
# every packet with it, and the figures measured that. It runs in the
# round-robin class above every host thread there (theirs go up to 5).
SERVICE_RT_PRIORITY = 10

# Link conditions used by several scenarios.
LOSS5_JITTER30 = {"loss": 0.05, "delay_ms": 30.0, "jitter_ms": 30.0}
# Gilbert-Elliott: bursts of 4 datagrams on average (exit 0.25), in the bad
# state 5 % of the time (enter / (enter + exit) = 0.05).
BURST5 = {"burst_enter": 0.05 * 0.25 / 0.95, "burst_exit": 0.25, "burst_loss": 1.0}

# name -> (seconds, [(at_s, params)], what it shows)
SCENARIOS = {
    "clean": (30, [], "no impairment"),
    "loss2": (30, [(0, {"loss": 0.02})], "2 % random loss"),
    "loss5": (30, [(0, {"loss": 0.05})], "5 % random loss"),
    "loss10": (30, [(0, {"loss": 0.10})], "10 % random loss"),
    "burst5": (30, [(0, BURST5)], "5 % loss in bursts of 4 on average"),
    "jitter": (30, [(0, {"delay_ms": 50.0, "jitter_ms": 30.0, "reorder": 0.02, "reorder_ms": 20.0})],
               "50 ms +- 30 ms delay with 2 % reordered by a further 20 ms"),
    "cap1m": (30, [(0, {"rate_kbps": 1000.0})], "a 1 Mbit/s link"),
    "capdrop": (60, [(0, {"rate_kbps": 3000.0}), (20, {"rate_kbps": 500.0}), (40, {"rate_kbps": 3000.0})],
                "a 3 Mbit/s link that drops to 0.5 Mbit/s at 20 s and returns at 40 s"),
    "loss10jitter": (30, [(0, {"loss": 0.10, "delay_ms": 50.0, "jitter_ms": 50.0})],
                     "10 % random loss with 50 ms +- 50 ms delay"),
    "lossjitter": (20, [(0, LOSS5_JITTER30)], "5 % random loss with 30 ms +- 30 ms delay"),
    "outage": (20, [(0, LOSS5_JITTER30), (10, {"loss": 1.0}), (13, LOSS5_JITTER30)],
               "5 % loss and 30 ms jitter, everything dropped from 10 s to 13 s"),
}
# Links narrower than the call, outages and a machine too small for it:
# name -> (seconds, [(at_s, params)], what it shows) as above, with the
# parties, the direction the schedule applies to ("down": relay to client;
# "both" caps the client's uplink too), the people views' resolution preset
# (4: the large picture, 720p), the cores the hosts are pinned to, and the
# goals --check holds them to.
# Under a cap a call stays conversational: from 5 s after the cap starts
# (for a link that drops, after the drop: its wider level is its own
# width), audio under 400 ms late (one way, past which people talk over each
# other), pictures under 600 ms at the 95th percentile, and no second of a
# shown stream under 10 frames/s.
ADAPTATION_GOALS = {"min_fps": 12.0, "conceal_share": 0.05, "under_cap_s": 3.0, "recovered_s": 15.0,
                    "cap_audio_latency_ms": 400.0, "cap_video_latency_ms": 600.0, "cap_window_fps": 10.0}
CAP3_05_3 = [(0, {"rate_kbps": 3000.0}), (20, {"rate_kbps": 500.0}), (40, {"rate_kbps": 3000.0})]
SCENARIOS.update({
    "cap1m720": (30, [(0, {"rate_kbps": 1000.0})], "2 parties at 720p on a 1 Mbit/s link, both ways"),
    "cap500k720": (30, [(0, {"rate_kbps": 500.0})], "2 parties at 720p on a 0.5 Mbit/s link, both ways"),
    "cap1m4": (30, [(0, {"rate_kbps": 1000.0})], "4 parties, a 1 Mbit/s downlink each"),
    "capdrop2": (60, CAP3_05_3, "2 parties at 720p, 3 -> 0.5 -> 3 Mbit/s both ways at 20 s and 40 s"),
    "capdrop4": (60, CAP3_05_3, "4 parties, 3 -> 0.5 -> 3 Mbit/s both ways at 20 s and 40 s"),
    "capdrop6": (60, CAP3_05_3, "6 parties, 3 -> 0.5 -> 3 Mbit/s both ways at 20 s and 40 s (the narrow "
                 "link carries audio and the active speaker's video, not every picture)"),
    "outage10": (30, [(0, LOSS5_JITTER30), (10, {"loss": 1.0}), (20, LOSS5_JITTER30)],
                 "5 % loss and 30 ms jitter, everything dropped from 10 s to 20 s"),
    "overload8": (30, [], "8 parties with the hosts pinned to 4 cores"),
    # The same call on a busy machine, as on a user's laptop that runs other
    # work: one busy process per host core at normal priority, pinned there.
    "overload8busy": (30, [], "8 parties with the hosts pinned to 4 cores, each core kept busy by other work"),
    # A receiver starved for a few seconds (as by a stall of its machine) on
    # a lossy, jittery path: the downlink estimate falls below what the
    # peer's audio alone sends and must climb back once the spell ends.
    "stalljitter": (60, [(0, LOSS5_JITTER30), (20, dict(LOSS5_JITTER30, rate_kbps=50.0)), (24, LOSS5_JITTER30)],
                    "5 % loss and 30 ms jitter, the downlink at 50 kbit/s from 20 s to 24 s"),
})
SCENARIO_OPTIONS = {
    "cap1m720": {"direction": "both", "view": 4, "goals": ADAPTATION_GOALS},
    "cap500k720": {"direction": "both", "view": 4, "goals": ADAPTATION_GOALS},
    "cap1m4": {"parties": 4, "goals": ADAPTATION_GOALS},
    "capdrop2": {"direction": "both", "view": 4, "goals": ADAPTATION_GOALS},
    "capdrop4": {"parties": 4, "direction": "both", "goals": ADAPTATION_GOALS},
    # Its narrow link carries the audio and the active speaker's video:
    # the whole call's frame rate of a stream the layout took off for the
    # spell says nothing; the 1-s windows judge the streams shown.
    "capdrop6": {"parties": 6, "direction": "both",
                 "goals": {k: v for k, v in ADAPTATION_GOALS.items() if k != "min_fps"}},
    "overload8": {"parties": 8, "cores": 4,
                  "goals": {"min_fps": 5.0, "conceal_share": 0.05, "freeze_ms": 2000.0}},
    "overload8busy": {"parties": 8, "cores": 4, "busy": True,
                      "goals": {"min_fps": 5.0, "conceal_share": 0.05, "freeze_ms": 2000.0}},
    # The spell itself freezes the video: it must be back within 2 s of its end.
    "stalljitter": {"goals": {"recovered_s": 15.0, "freeze_ms": 6000.0}},
}
# The same calls with the media over the private transport.
SCENARIOS.update({
    "private_clean": (30, [], "no impairment, private transport"),
    "private_loss10": (30, [(0, {"loss": 0.10})], "10 % random loss, private transport"),
    "private_outage": (20, [(0, LOSS5_JITTER30), (10, {"loss": 1.0}), (13, LOSS5_JITTER30)],
                       "5 % loss and 30 ms jitter, everything dropped from 10 s to 13 s, private transport"),
    # Impaired uplinks as well: a sender protects its video with FEC only
    # when its own uplink shows loss and delay spread.
    "private_reorder": (30, [(0, {"reorder": 1.0, "reorder_ms": 40.0, "reorder_spread_ms": 40.0})],
                        "every datagram held back 40-80 ms at random (reordered), private transport"),
    "private_lossjitter_both": (30, [(0, {"loss": 0.10, "delay_ms": 50.0, "jitter_ms": 50.0})],
                                "10 % random loss with 50 ms +- 50 ms delay, both ways, private transport"),
})
SCENARIO_OPTIONS.update({name: {"private": True}
                         for name in ("private_clean", "private_loss10", "private_outage", "private_reorder")})
# After an outage the picture is current again within this long of the
# link's return, and no second of sending after it exceeds this multiple of
# the rate before it (--outage-goals).
OUTAGE_SCENARIOS = ("outage", "outage10", "private_outage")
OUTAGE_GOALS = {"current_s": 1.5, "burst_ratio": 2.0}
SCENARIO_OPTIONS["private_lossjitter_both"] = {"private": True, "direction": "both"}
# Each participant in a room (its speaker back into its microphone), the
# tones in turns (run_call.py --room): the echo through the call, the near
# talker in double talk and the enhancement's CPU (echo_figures.py).
SCENARIOS["echo"] = (40, [], "2 parties in rooms (speaker into microphone %d ms later, %.0f dB weaker), tones in turns"
                     % (run_call.ROOM["delay_ms"], -run_call.ROOM["level_db"]))
SCENARIO_OPTIONS["echo"] = {"room": True}
DEFAULT_SCENARIOS = ["clean", "loss2", "loss5", "loss10", "burst5", "jitter", "cap1m", "capdrop", "loss10jitter",
                     "outage", "outage10", "cap1m720", "cap500k720", "cap1m4", "capdrop2", "capdrop4", "capdrop6", "overload8",
                     "private_clean", "private_loss10", "private_outage", "private_reorder", "echo"]
SOAK = [(0, LOSS5_JITTER30)]
# The service limits each sender to what its receivers report they can
# take (the relay's rate policy), as a conference server does, in every
# call of the bench.

def read_proc(pid):
    """Resident KiB, threads, descriptors and CPU ms of a process, None when
    it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        fds = len(os.listdir("/proc/%d/fd" % pid))
        rss, threads = int(status["VmRSS"].split()[0]), int(status["Threads"])
    except (OSError, ValueError, KeyError, IndexError):
        # Gone, or a zombie (no memory lines) between its exit and the wait.
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    out = {"rss_kib": rss, "threads": threads,
           "fds": fds, "cpu_ms": (int(fields[11]) + int(fields[12])) * 1000 // ticks}
    out.update(read_sched(pid))
    return out


def read_sched(pid):
    """Time (ms) the threads of a process alive now have spent on a core and
    waiting for one while runnable ({} where the kernel keeps no such
    figures): a host that waits as long as it runs is starved by the
    machine, whatever its network does."""
    run = wait = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return {}
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                fields = f.read().split()
            run += int(fields[0])
            wait += int(fields[1])
        except (OSError, ValueError, IndexError):
            continue
    return {"run_ms": run // 1000000, "wait_ms": wait // 1000000}


def read_machine():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values), idle


class Bench:
    """One scenario's call with its schedule and samplers."""

    def __init__(self, args, name, seconds, steps, sample_s, parties=None, label=None):
        self.args = args
        self.name = name
        self.seconds = seconds
        self.steps = steps
        self.sample_s = sample_s
        self.out = os.path.join(os.path.abspath(args.out), label or name)
        self.options = SCENARIO_OPTIONS.get(name, {})
        self.parties = parties or scenario_parties(args, name)
        self.direction = self.options.get("direction", "down")
        self.busy = []

    def plan(self):
        # No mute or share: they would change what is measured.
        plan = run_call.plan_call(self.parties, self.seconds, room=self.options.get("room", False))
        for party in plan.values():
            party["actions"] = []
            if "view" in self.options:
                party["view_resolution"] = self.options["view"]
        return plan

    def start_service(self, call, plan, scenario):
        """Starts the service; above the hosts when the scenario pins them
        (scenario["service_realtime"] says whether the system allowed it)."""
        info, tls = call.start_service(plan, {"rate_policy": True})
        if self.options.get("cores"):
            scenario["service_realtime"] = raise_service(call.service.pid)
            if not scenario["service_realtime"]:
                print("%s: the service could not be put above the hosts; it shares their cores" % self.name,
                      file=sys.stderr)
        return info, tls

    def start_hosts(self, call, plan, info, tls):
        """Starts the hosts, on the scenario's cores when it pins them (they
        inherit this process's CPU affinity, which is then given back)."""
        cores = self.options.get("cores")
        if not cores:
            call.start_hosts(plan, info, tls)
            return
        mine = os.sched_getaffinity(0)
        os.sched_setaffinity(0, set(sorted(mine)[:cores]))
        try:
            call.start_hosts(plan, info, tls)
        finally:
            os.sched_setaffinity(0, mine)
        if self.options.get("busy"):
            self.start_busy(sorted(mine)[:cores])

    def start_busy(self, cores):
        """One busy process per core, at normal priority, pinned to it: other
        work competing with the hosts for their cores."""
        for core in cores:
            proc = subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
            self.busy.append(proc)
            os.sched_setaffinity(proc.pid, {core})

    def stop_busy(self):
        for proc in self.busy:
            proc.terminate()
        for proc in self.busy:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.busy = []

    def run(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(os.path.join(self.out, "work"))
        run_args = argparse.Namespace(out=self.out, host_binary=self.args.host_binary, library=self.args.library,
                                      private=self.options.get("private", False))
        call = run_call.Run(run_args)
        plan = self.plan()
        scenario = {"name": self.name, "parties": self.parties, "seconds": self.seconds,
                    "describe": SCENARIOS.get(self.name, (0, [], "soak: 5 % loss, 30 ms jitter"))[2],
                    "plan": plan, "pids": {}, "schedule": [], "private": self.options.get("private", False)}
        admin = None
        try:
            call.setup(self.parties)
            info, tls = self.start_service(call, plan, scenario)
            self.start_hosts(call, plan, info, tls)
            admin = run_call.Admin(call.layout["service_ns"], info["admin_port"])
            self.drive(call, admin, plan, scenario)
            call.wait_hosts()
        finally:
            self.stop_busy()
            if admin is not None:
                admin.close()
            call.teardown()
            run_call.write_json(os.path.join(self.out, "scenario.json"), scenario)
        codes = {name: host["code"] for name, host in call.hosts.items()}
        scenario["exit_codes"] = codes
        run_call.write_json(os.path.join(self.out, "scenario.json"), scenario)
        summary = self.figures(codes)
        if scenario["private"]:
            summary["road_failures"] = road.check_private_road(self.out, scenario["pids"])
        return summary

    def drive(self, call, admin, plan, scenario):
        """Until every host has exited: finds the participants' ids, applies
        the schedule, samples."""
        joined_at = None
        pending = list(self.steps)
        next_sample = time.monotonic()
        last_machine = read_machine()
        started = time.monotonic()
        while any(host["proc"].poll() is None for host in call.hosts.values()):
            now = time.monotonic()
            if joined_at is None:
                if run_call.find_pids(admin, plan, scenario["pids"]):
                    joined_at = now
                    scenario["joined_mono_ms"] = now * 1000.0
                elif now - started > JOIN_BOUND_S:
                    raise RuntimeError("not every participant joined within %.0f s" % JOIN_BOUND_S)
            while joined_at is not None and pending and now >= joined_at + pending[0][0]:
                at_s, params = pending.pop(0)
                for pid in scenario["pids"].values():
                    answer = admin.ask({"op": "impairment", "conference": run_call.CONFERENCE, "pid": pid,
                                        "direction": self.direction, "params": params})
                    if not answer.get("ok"):
                        raise RuntimeError("impairment refused: %s" % answer)
                scenario["schedule"].append({"at_s": at_s, "mono_ms": time.monotonic() * 1000.0,
                                             "direction": self.direction, "params": params})
            if now >= next_sample:
                next_sample += self.sample_s
                mono_ms = time.monotonic() * 1000.0
                run_call.sample_relay(admin, self.out, mono_ms)
                for name, host in call.hosts.items():
                    usage = read_proc(host["proc"].pid)
                    if usage is None:
                        continue
                    log = os.path.join(self.out, name, "sdk-log", "veskSdk.log")
                    usage["log_bytes"] = os.path.getsize(log) if os.path.exists(log) else 0
                    usage["mono_ms"] = mono_ms
                    run_call.append_json(os.path.join(self.out, name, "proc.jsonl"), usage)
                machine = read_machine()
                total, idle = machine[0] - last_machine[0], machine[1] - last_machine[1]
                last_machine = machine
                if total > 0:
                    cores = os.cpu_count()
                    run_call.append_json(os.path.join(self.out, "machine.jsonl"),
                                {"mono_ms": mono_ms, "cores": cores, "busy_cores": cores * (total - idle) / total})
            # Nothing to wait on but time: the schedule and the samplers
            # both run on the clock.
            time.sleep(0.05)

    def figures(self, codes):
        summary = callfigures.scenario_summary(self.out)
        summary["exit_codes"] = codes
        if self.options.get("room"):
            summary["echo"] = echo_figures.call_figures(self.out, self.plan())
        pids = callfigures.scenario_info(self.out).get("pids") or {}
        logged = {pid: (summary.get("participants", {}).get(name) or {}).get("events_logged")
                  for name, pid in pids.items()}
        timed = {pid: (summary.get("participants", {}).get(name) or {}).get("cdr_audio_send")
                 for name, pid in pids.items()}
        summary["service_failures"] = run_call.analysis.check_service(
            run_call.analysis.service_report(os.path.join(self.out, "work", "service.log")), logged, timed)
        for name, record in summary.get("participants", {}).items():
            run_call.write_json(os.path.join(self.out, "record-%s.json" % name), record)
        run_call.write_json(os.path.join(self.out, "summary.json"), summary)
        try:
            callfigures.plot(self.out, os.path.join(self.out, "plot.png"))
        except Exception as error:  # a plot must not lose the figures
            print("%s: no plot (%s)" % (self.name, error), file=sys.stderr)
        if not self.args.keep:
            shutil.rmtree(os.path.join(self.out, "work"), ignore_errors=True)
        return summary


def raise_service(pid, priority=SERVICE_RT_PRIORITY):
    """Puts every thread of the process in the round-robin class at
    `priority` (threads it starts later inherit it); False when refused."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            os.sched_setscheduler(int(tid), os.SCHED_RR, os.sched_param(priority))
    except OSError:
        return False
    return True


def scenario_parties(args, name):
    """--parties when one count is given, else the scenario's own, else 2."""
    if args.parties and len(args.parties) == 1:
        return args.parties[0]
    return SCENARIO_OPTIONS.get(name, {}).get("parties", 2)


def party_counts(text):
    """--parties: a count (6), a list (2,4,6) or a range (2-8)."""
    counts = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        try:
            low, high = int(low), int(high or low)
        except ValueError:
            raise argparse.ArgumentTypeError("not a count, list or range of counts: %r" % text)
        counts.extend(range(low, high + 1))
    return sorted(set(counts))


def fitted_steps(steps, own_seconds, seconds):
    """The schedule of a scenario of own_seconds run for seconds: shorter,
    its steps come at the same share of the call (a drop at 20 s and a lift
    at 40 s of 60 s come at 13.3 and 26.7 s of 40 s), so that every step
    applies while the hosts are in the call and what follows the last one is
    measured; as long or longer, as they are. Run as they were, a step at or
    past the end applied as the hosts left, and the call failed on it."""
    if not own_seconds or seconds >= own_seconds:
        return list(steps)
    return [(at_s * seconds / own_seconds, params) for at_s, params in steps]


def runs_of(args):
    """(label, scenario, parties) per call: each scenario at each count of a
    --parties sweep (labelled NAME-pN), else at its own count."""
    names = args.scenario or DEFAULT_SCENARIOS
    if not args.parties or len(args.parties) == 1:
        return [(name, name, scenario_parties(args, name)) for name in names]
    return [("%s-p%d" % (name, n), name, n) for name in names for n in args.parties]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--host-binary", required=True, help="the vesk_sample_host program")
    parser.add_argument("--library", required=True, help="libvesksdk.so")
    parser.add_argument("--scenario", action="append", choices=sorted(SCENARIOS),
                        help="a scenario to run (repeatable; default: all but lossjitter, overload8busy, "
                             "stalljitter and private_lossjitter_both)")
    parser.add_argument("--parties", type=party_counts,
                        help="participants, 2 to %d (default: the scenario's own, else 2); a list (2,4,6) or a "
                             "range (2-8) runs each scenario at each count, its figures under NAME-pN"
                             % len(run_call.TONES_HZ))
    parser.add_argument("--seconds", type=float, help="each scenario's length instead of its own")
    parser.add_argument("--soak", type=float, metavar="MINUTES", help="run the soak for MINUTES instead")
    parser.add_argument("--out", default=os.path.join(run_call.ROOT, "out", "callbench"), help="output folder")
    parser.add_argument("--check", action="store_true", help="assert the impaired-call conditions")
    parser.add_argument("--check-statistics", action="store_true",
                        help="assert only the hosts' statistics, the service's fault lines, lip sync, "
                        "the roster on a leave and the stream list's notices")
    parser.add_argument("--keep", action="store_true", help="keep the working files and the service's log")
    parser.add_argument("--outage-goals", action="store_true",
                        help="hold the outage scenarios to the picture being current (latency under 300 ms) within "
                             "1.5 s of the link's return and the send burst after it to 2 times the rate before "
                             "(a sanitizer build's latency alone can miss the first)")
    parser.add_argument("--lip-sync-goal", action="store_true",
                        help="hold each stream's median lip-sync offset to the goal (45 ms) instead of the bound a "
                             "sanitizer build keeps (200 ms)")
    args = parser.parse_args(argv)
    if args.parties and not all(2 <= n <= len(run_call.TONES_HZ) for n in args.parties):
        parser.error("--parties must be 2 to %d" % len(run_call.TONES_HZ))
    if args.seconds is not None and args.seconds < 5:
        parser.error("--seconds must be at least 5")
    if args.soak is not None and args.soak <= 0:
        parser.error("--soak must be a positive number of minutes")
    run_call.check_programs(parser, args)
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.soak is not None:
        runs = [("soak", "soak", scenario_parties(args, "soak"), args.soak * 60.0, SOAK, SOAK_SAMPLE_S)]
    else:
        runs = [(label, name, parties, args.seconds or SCENARIOS[name][0],
                 fitted_steps(SCENARIOS[name][1], SCENARIOS[name][0], args.seconds or SCENARIOS[name][0]), SAMPLE_S)
                for label, name, parties in runs_of(args)]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    lip_sync_ms = run_call.analysis.LIP_SYNC_GOAL_MS if args.lip_sync_goal else run_call.analysis.LIP_SYNC_BOUND_MS
    results, failures = {}, []
    for label, name, parties, seconds, steps, sample_s in runs:
        print("== %s: %s, %d parties, %.0f s" % (label, SCENARIOS.get(name, (0, [], "soak"))[2],
                                                 parties, seconds), flush=True)
        if name in SCENARIOS and steps != list(SCENARIOS[name][1]):
            print("   its schedule fitted to the call: steps at %s s"
                  % ", ".join("%.1f" % at_s for at_s, _ in steps), flush=True)
        try:
            summary = Bench(args, name, seconds, steps, sample_s, parties, label).run()
        except run_call.Skip as why:
            print("skipped: %s" % why)
            return run_call.SKIP
        results[label] = summary
        for line in callfigures.table(summary):
            print("  " + line)
        if "echo" in summary:
            for line in echo_figures.summary_lines(summary["echo"]):
                print("  " + line)
        # In rooms the tones come in turns and syllables: the clean-audio
        # conditions, made for steady tones, read them as gaps; the echo
        # goals stand in their place.
        if args.check and not SCENARIO_OPTIONS.get(name, {}).get("room"):
            # With few cores the cameras run at half rate (see
            # run_call.camera_rates): a picture every 133 ms at best, so
            # steady video takes longer to come back after an outage.
            recovery_s = 3.0 if run_call.few_cores() else 2.0
            goals = SCENARIO_OPTIONS.get(name, {}).get("goals")
            if args.outage_goals and name in OUTAGE_SCENARIOS:
                goals = dict(goals or {}, **OUTAGE_GOALS)
            failures += ["%s: %s" % (label, line)
                         for line in callfigures.check_impaired(summary, recovery_s=recovery_s,
                                                                lip_sync_ms=lip_sync_ms,
                                                                **({"freeze_ms": goals["freeze_ms"]}
                                                                   if goals and "freeze_ms" in goals else {}))]
            if goals:
                failures += ["%s: %s" % (label, line) for line in callfigures.check_goals(summary, goals)]
        if args.check_statistics and not args.check:
            failures += ["%s: %s" % (label, line) for line in callfigures.check_call(summary, lip_sync_ms)]
        if (args.check or args.check_statistics) and "echo" in summary:
            failures += ["%s: %s" % (label, line) for line in echo_figures.failures(summary["echo"])]
        if args.check or args.check_statistics:
            failures += ["%s: %s" % (label, line) for line in summary["service_failures"]]
            failures += ["%s: %s" % (label, line) for line in summary.get("road_failures", [])]
            failures += ["%s: %s" % (label, line) for line in callfigures.check_statistics(summary)]
        run_call.write_json(os.path.join(os.path.abspath(args.out), "callbench.json"), results)
    for line in failures:
        print("FAILED: " + line)
    if args.check or args.check_statistics:
        print("impaired-call check: %s" % ("passed" if not failures else "%d condition(s) failed" % len(failures)))
    codes_ok = all(code == 0 for s in results.values() for code in (s.get("exit_codes") or {}).values())
    return 0 if codes_ok and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
