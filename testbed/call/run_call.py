#!/usr/bin/python3
"""Runs a whole call on one machine and reads back what the hosts saw.

    run_call.py --host-binary B --library L [--parties N] [--seconds S]
                [--out DIR] [--keep] [--check] [--private] [--room]
                [--echo-goals] [--no-enhancement]

Makes a network namespace for the loopback service and one per participant
(testbed/service/netns.sh), a throw-away CA and server certificate, starts
the service in its namespace, and runs one sample host per participant in
its own namespace; every host calls conference 9001 with a camera test
pattern and a tone of its own. Once the hosts have hung up and exited, the
service is stopped, the namespaces are removed (also on failure or Ctrl-C)
and each host's timeline and speaker WAV are analysed: a short summary is
printed and written to DIR/summary.json, the benchmark figures to
DIR/figures.json (DIR/scenario.json describes the call as the bench's
figures read it).

--check asserts the end-to-end conditions and prints one line per failed
one (exit status 1):
  - both logged in and connected;
  - each sees a roster of N (the number of parties);
  - each renders the other's video with the other's frame counter
    advancing, read back from the rendered pixels, at no less than half the
    sent rate;
  - each speaker WAV holds the other side's tone (frequency within 2 %,
    level within 6 dB of the level sent) from no later than 1 s after
    connection (the later of the two sides' connections);
  - a mute stops the tone within 500 ms and an unmute brings it back;
  - content sharing from one side reaches the other;
  - hang-up reaches both (each call ends idle, and p1, who stays longer,
    sees the others leave: the roster or the stream list drops them);
  - shutdown returns (the host exits 0 after its last timeline line), no
    leak and no sanitizer report;
  - each host's own statistics agree with what the relay measured (its
    counters are sampled every second into DIR/relay.jsonl): rates, loss,
    round trip and frame rates, as the call bench judges them.

--room puts every participant in a room (the device file's): what its
speaker plays comes back into its microphone ROOM["delay_ms"] later and
ROOM["level_db"] weaker, and the tones take turns (participant i talks for
TURN_MS * 2^(i-1) of every twice that, on CLOCK_MONOTONIC), so that every
participant talks alone, with each other and not at all. There are no mute
or share actions then, and the echo figures (testbed/call/echo_figures.py:
echo return loss through the call, the near talker kept in double talk, the
enhancement's CPU) are printed, each against its goal, and written to
summary.json and echo.json. --check then holds the return loss to its goal
and the enhancement to having run, and fails a near talker lost in double
talk (10 dB down; --echo-goals: one not within its 3 dB goal), in place of
the tone conditions, which assume steady tones. --no-enhancement has every host
switch the microphone's enhancement off (the library's default is on; the
hosts of calls outside a room switch it off, see PLAIN_CALL_ENHANCEMENT).

Exit status 77 with a "skipped: ..." line when namespaces cannot be made
(not root, or a sandbox without the permission).

Without --keep the working files (certificates, configurations, the
service's log) are removed at the end of a passing run; the hosts' outputs,
summary.json and figures.json stay.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVICE_DIR = os.path.join(ROOT, "testbed", "service")
NETNS = os.path.join(SERVICE_DIR, "netns.sh")
sys.path.insert(0, HERE)

import analysis  # noqa: E402
import callfigures  # noqa: E402
import certs  # noqa: E402
import echo_figures  # noqa: E402
import road  # noqa: E402

PYTHON = "/usr/bin/python3"
SERVICE_ADDRESS = "198.18.0.1"
CONFERENCE = "9001"
PASSWORD = "pw"
# Each tone's band (+-5 %) overlaps no other's, so that every party's tone
# is read apart from the rest in a mix of up to eight.
TONES_HZ = (440.0, 660.0, 880.0, 550.0, 770.0, 990.0, 1100.0, 1240.0)
TONE_DB = -12.0
# Each party's microphone also plays a marker tone for the first 200 ms of
# every whole second of CLOCK_MONOTONIC, the moment its camera's pictures
# carry as their capture time: a receiver finds both again and measures lip
# sync. Apart from every tone's band and one another's (+-5 %), low enough
# (24 dB under the tone) that the windows it begins or ends in still read
# as a clean tone, yet well above the codec's noise in its band.
MARKERS_HZ = (1400.0, 1568.0, 1756.0, 1967.0, 2203.0, 2467.0, 2763.0, 3095.0)
MARKER_BELOW_TONE_DB = 24.0
# A room (--room): a laptop's speaker heard by its own microphone. The tones
# come in syllables within their turns, as speech does: noise suppression
# takes a steady tone for noise and fades it over seconds.
ROOM = {"delay_ms": 40, "level_db": -10.0}
TURN_MS = 4000
SYLLABLE_MS = 125
# Outside a room the microphones carry steady tones by which the checks
# judge the path through the call: at their sent level, and pure (what a
# fit of the tones leaves 20 dB under each 10 ms window). The enhancement
# changes both on purpose (noise suppression fades a steady tone by 8 dB;
# suppression and gain move in 10 ms steps), so those hosts switch it off;
# the calls in rooms run the library's default.
PLAIN_CALL_ENHANCEMENT = False
CAMERA = {"width": 1280, "height": 720, "fps": 30}
MONITOR = {"width": 1920, "height": 1080}
SERVICE_READY_BOUND = 20.0
HOST_GRACE = 40.0
# p1 stays this much longer than the others: it sees them leave, and a
# share that starts late still has time to reach it. The others may connect
# seconds after p1 on a busy machine (a sanitizer build there has been seen
# to take over two).
STAY_LONGER = 5.0
SKIP = 77
# The relay's counters are sampled this often while a call runs: the
# hosts' statistics are judged against them.
RELAY_SAMPLE_S = 1.0
CLONE_NEWNET = 0x40000000


class Skip(Exception):
    pass


def few_cores():
    """Fewer than four cores for this process: two sanitizer builds of the
    host and the service share them, one of the hosts also capturing and
    encoding a 1080p share."""
    return len(os.sched_getaffinity(0)) < 4


def camera_rates():
    """The cameras' rate and the least rate each receiver must see of it:
    30 frames per second and half of that; with few cores (see few_cores)
    15 and a third of that."""
    if not few_cores():
        return CAMERA["fps"], CAMERA["fps"] / 2.0
    return CAMERA["fps"] // 2, CAMERA["fps"] // 2 / 3.0


def camera_config(fps):
    """The camera's one capture type. The library takes an NV12 camera only
    above 29 frames per second (as real cameras offer their slower modes in
    YUY2 or MJPG); below that the camera offers YUY2."""
    return dict(CAMERA, fps=fps, format="NV12" if fps >= 30 else "YUY2")


def tone_db(parties):
    """Each party's tone level: quieter past four parties, so that the
    mix of every other party's tone stays below full scale."""
    return TONE_DB if parties <= 4 else TONE_DB - 6.0


def plan_call(parties, seconds, fps=None, room=False, enhancement=True):
    """What each party is told: {"p1": {...}, ...}. p1 mutes from 4 s to
    5 s, p2 shares content from 3 s to 9 s (when the call is long enough):
    a share's first picture is a large one to capture and encode, which a
    sanitizer build on a busy machine has taken well over a second to send.
    The cameras run at `fps` (receivers must see half of it), by default
    what this machine can carry. `room`: every party in a room, its tone in
    turns, no actions (see --room); `enhancement` False switches the
    microphones' enhancement off."""
    fps, min_fps = (fps, fps / 2.0) if fps else camera_rates()
    plan = {}
    for i in range(1, parties + 1):
        actions = []
        if seconds >= 9 and i == 1:
            actions = [{"at": 4.0, "op": "mute"}, {"at": 5.0, "op": "unmute"}]
        if seconds >= 9 and i == 2:
            actions = [{"at": 3.0, "op": "share"}, {"at": 9.0, "op": "unshare"}]
        plan["p%d" % i] = {
            "index": i,
            "display_name": "Participant %d" % i,
            "tone": (TONES_HZ[i - 1], tone_db(parties)),
            "marker": (MARKERS_HZ[i - 1], tone_db(parties) - MARKER_BELOW_TONE_DB),
            "fps": fps,
            "min_fps": min_fps,
            "seconds": float(seconds) + (STAY_LONGER if i == 1 else 0.0),
            "actions": actions,
        }
        if room:
            plan["p%d" % i].update({"room": dict(ROOM), "turns": (TURN_MS << (i - 1), TURN_MS << (i - 1)),
                                    "syllable_ms": SYLLABLE_MS, "actions": []})
        if not enhancement:
            plan["p%d" % i]["enhancement"] = False
        elif not room:
            plan["p%d" % i]["enhancement"] = PLAIN_CALL_ENHANCEMENT
    return plan


def host_config(name, party, library, ca, rest_port, out, others=1):
    # One people view per other participant (360p unless the plan asks for
    # another preset), and one for content.
    people = {"content": False, "resolution": party.get("view_resolution", 3)}
    views = [people] * max(others, 1) + [{"content": True, "resolution": 4}]
    microphone = {"source": "tone", "frequency": party["tone"][0], "level_db": party["tone"][1]}
    if party.get("marker"):
        microphone.update({"marker_frequency": party["marker"][0], "marker_level_db": party["marker"][1]})
    if party.get("turns"):
        microphone.update({"on_ms": party["turns"][0], "off_ms": party["turns"][1]})
    if party.get("syllable_ms"):
        microphone["syllable_ms"] = party["syllable_ms"]
    if party.get("room"):
        microphone["room"] = dict(party["room"])
    config = {
        "library": library,
        "server": "%s:%d" % (SERVICE_ADDRESS, rest_port),
        "ca": ca,
        "account": name,
        "password": PASSWORD,
        "display_name": party["display_name"],
        "call": CONFERENCE,
        "seconds": party["seconds"],
        "out": out,
        "devices": {
            "camera": camera_config(party["fps"]),
            "microphone": microphone,
            "speaker": True,
            "monitor": dict(MONITOR),
        },
        "actions": party["actions"],
        "views": views,
    }
    if "enhancement" in party:
        config["enhancement"] = party["enhancement"]
    return config


# What the service's user configuration carries to switch a client to the
# private transport: the server's media settings, which the client loads.
PRIVATE_USER_CONFIG = {"mediaConfig": json.dumps({"enableNewRtp": "true"}, separators=(",", ":"))}


def service_config(plan, tls, relay=None, private=False):
    """The loopback service's configuration; `relay` adds to its relay's;
    `private` has every client use the private transport."""
    return {
        "user_config": dict(PRIVATE_USER_CONFIG if private else {}),
        "host": SERVICE_ADDRESS,
        "media_address": SERVICE_ADDRESS,
        "tls": {"cert": tls["cert"], "key": tls["key"]},
        "accounts": [{"account": name, "password": PASSWORD, "user_id": 1000 + p["index"],
                      "display_name": p["display_name"]} for name, p in sorted(plan.items())],
        "conferences": [{"number": CONFERENCE, "display_name": "Demo conference"}],
        "relay": dict(relay or {}),
    }


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, default=str)
        f.write("\n")


class Run:
    """One call: namespaces, service and hosts, torn down whatever happens."""

    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, "work")
        self.prefix = "vc%d" % (os.getpid() % 100000)
        self.env = dict(os.environ, VESK_NETNS_PREFIX=self.prefix, PYTHONDONTWRITEBYTECODE="1")
        self.layout = None
        self.made_netns = False
        self.service = None
        self.hosts = {}
        self.files = []

    def netns(self, *args):
        return subprocess.run(["bash", NETNS] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=120)

    def setup(self, parties):
        if os.geteuid() != 0:
            raise Skip("network namespaces need root (run as root, e.g. with sudo)")
        # From here on "down" runs at the end, even when "up" is cut short.
        self.made_netns = True
        made = self.netns("up", str(parties))
        if made.returncode == 2:
            raise Skip("network namespaces cannot be made here: " + made.stderr.strip())
        if made.returncode != 0:
            raise RuntimeError("netns.sh up failed: " + made.stderr.strip())
        self.layout = json.loads(made.stdout)

    def start_service(self, plan, relay=None):
        tls = certs.make_tls(os.path.join(self.work, "tls"), addresses=(SERVICE_ADDRESS, "127.0.0.1"))
        ready = os.path.join(self.work, "service-ready.json")
        config = service_config(plan, tls, relay, getattr(self.args, "private", False))
        config_path = os.path.join(self.work, "service.json")
        write_json(config_path, config)
        self.service_log = os.path.join(self.work, "service.log")
        log = open(self.service_log, "wb")
        self.service = subprocess.Popen(
            ["ip", "netns", "exec", self.layout["service_ns"], PYTHON, os.path.join(SERVICE_DIR, "vesk_service.py"),
             "--config", config_path, "--ready-file", ready],
            stdout=log, stderr=subprocess.STDOUT, env=self.env)
        log.close()
        deadline = time.monotonic() + SERVICE_READY_BOUND
        while not os.path.exists(ready):
            if self.service.poll() is not None:
                raise RuntimeError("the service exited with %s before it was ready; see %s"
                                   % (self.service.returncode, self.service_log))
            if time.monotonic() > deadline:
                raise RuntimeError("the service was not ready within %.0f s" % SERVICE_READY_BOUND)
            # Polls a file the service writes whole; nothing else to wait on.
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            return json.load(f), tls

    def start_hosts(self, plan, info, tls):
        for name, party in sorted(plan.items()):
            folder = os.path.join(self.out, name)
            os.makedirs(folder, exist_ok=True)
            config_path = os.path.join(self.work, name + ".run.json")
            write_json(config_path, host_config(name, party, os.path.abspath(self.args.library), tls["ca"],
                                                info["rest_port"], folder, len(plan) - 1))
            ns = self.layout["participants"][party["index"] - 1]["ns"]
            stdout = open(os.path.join(folder, "host.log"), "wb")
            stderr = open(os.path.join(folder, "host.err"), "wb")
            proc = subprocess.Popen(["ip", "netns", "exec", ns, os.path.abspath(self.args.host_binary),
                                     "--config", config_path], stdout=stdout, stderr=stderr, env=self.env)
            stdout.close()
            stderr.close()
            self.hosts[name] = {"proc": proc, "deadline": time.monotonic() + party["seconds"] + HOST_GRACE,
                                "code": None}

    def wait_hosts(self):
        for name, host in sorted(self.hosts.items()):
            try:
                host["code"] = host["proc"].wait(max(0.0, host["deadline"] - time.monotonic()))
            except subprocess.TimeoutExpired:
                print("%s: still running at its time bound, stopped" % name, file=sys.stderr)
                stop_process(host["proc"])
                host["code"] = "timeout"

    def teardown(self):
        # A second Ctrl-C or SIGTERM must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for host in self.hosts.values():
            if host["proc"].poll() is None:
                stop_process(host["proc"])
        if self.service is not None:
            stop_process(self.service)
        if self.made_netns:
            self.netns("down")


class Admin:
    """One connection to the service's admin port inside the service's
    namespace: the socket is made by a thread that entered the namespace
    (a socket stays in the namespace it was made in)."""

    def __init__(self, namespace, port):
        made = {}

        def connect():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open("/var/run/netns/" + namespace, "rb") as ns:
                    if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns into %s failed" % namespace)
                made["sock"] = socket.create_connection((SERVICE_ADDRESS, port), timeout=10)
            except OSError as error:
                made["error"] = error
        thread = threading.Thread(target=connect)
        thread.start()
        thread.join()
        if "error" in made:
            raise made["error"]
        self._sock = made["sock"]
        self._file = self._sock.makefile("rwb")

    def ask(self, request):
        self._file.write(json.dumps(request).encode() + b"\n")
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise RuntimeError("the service closed its admin connection")
        return json.loads(line)

    def close(self):
        self._file.close()
        self._sock.close()


def append_json(path, value):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(value) + "\n")


def find_pids(admin, plan, pids):
    """True once every party is in the conference; fills ``pids`` (party
    name -> the service's participant id)."""
    state = admin.ask({"op": "state"}).get("conferences", {}).get(CONFERENCE)
    if not state:
        return False
    by_user = {p["uri"].split("@")[0]: p["pid"] for p in state["participants"] if p.get("uri")}
    for name, party in plan.items():
        pid = by_user.get(str(1000 + party["index"]))
        if pid is None:
            return False
        pids[name] = pid
    return True


def sample_relay(admin, out, mono_ms):
    """Appends the relay's counters to out/relay.jsonl."""
    counters = admin.ask({"op": "counters"})
    append_json(os.path.join(out, "relay.jsonl"), {"mono_ms": mono_ms, "counters": counters.get("counters", {})})


def sample_until_done(run, admin, plan, pids):
    """While any host runs: finds the participants' ids and samples the
    relay's counters every RELAY_SAMPLE_S."""
    next_sample = time.monotonic()
    while any(host["proc"].poll() is None for host in run.hosts.values()):
        now = time.monotonic()
        if len(pids) < len(plan):
            find_pids(admin, plan, pids)
        if now >= next_sample:
            next_sample += RELAY_SAMPLE_S
            sample_relay(admin, run.out, now * 1000.0)
        # Nothing to wait on but time: the sampler runs on the clock.
        time.sleep(0.05)


def stop_process(proc, grace=10.0):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def tone_condition(line):
    """Whether a failed condition is one of the steady tone's (heard from the
    start, at its level, stopped by a mute): tones in turns miss them."""
    return "tone" in line


def analyse(out, plan, codes):
    hosts = {}
    for name in sorted(plan):
        tones = {other: plan[other]["tone"] for other in plan if other != name}
        markers = {other: plan[other]["marker"] for other in plan if other != name and plan[other].get("marker")}
        folder = os.path.join(out, name)
        stderr_path = os.path.join(folder, "host.err")
        stderr_text = ""
        if os.path.exists(stderr_path):
            with open(stderr_path, encoding="utf-8", errors="replace") as f:
                stderr_text = f.read()
        hosts[name] = analysis.analyse_host(name, folder, tones, codes.get(name), stderr_text, markers)
    return hosts


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--host-binary", required=True, help="the vesk_sample_host program")
    parser.add_argument("--library", required=True, help="libvesksdk.so")
    parser.add_argument("--parties", type=int, default=2, help="participants, 1 to %d (default 2)" % len(TONES_HZ))
    parser.add_argument("--seconds", type=float, default=20.0, help="how long the call lasts (default 20)")
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "call"), help="output folder")
    parser.add_argument("--keep", action="store_true", help="keep the working files and the service's log")
    parser.add_argument("--check", action="store_true", help="assert the end-to-end conditions")
    parser.add_argument("--private", action="store_true", help="media over the private transport instead of RTP")
    parser.add_argument("--room", action="store_true",
                        help="every participant in a room, tones in turns: measure the echo")
    parser.add_argument("--echo-goals", action="store_true",
                        help="with --room --check, hold the near talker in double talk to its goal (within 3 dB of "
                             "alone) instead of failing only when it is lost (10 dB)")
    parser.add_argument("--no-enhancement", action="store_true",
                        help="the hosts switch the microphone's enhancement off")
    args = parser.parse_args(argv)
    if not 1 <= args.parties <= len(TONES_HZ):
        parser.error("--parties must be 1 to %d" % len(TONES_HZ))
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    check_programs(parser, args)
    return args


def check_programs(parser, args):
    for path in (args.host_binary, args.library):
        if not os.path.isfile(path):
            parser.error("%s does not exist (build it first)" % path)


def main(argv=None):
    args = parse_args(argv)
    plan = plan_call(args.parties, args.seconds, room=args.room, enhancement=not args.no_enhancement)
    run = Run(args)
    # The out folder holds one run: what an earlier run left would be read
    # as this one's. Only a folder that a run made is emptied.
    if os.path.isdir(run.out) and os.listdir(run.out) and not (
            os.path.exists(os.path.join(run.out, "summary.json")) or os.path.isdir(run.work)):
        print("%s is not empty and holds no earlier run: choose another --out" % run.out, file=sys.stderr)
        return 2
    shutil.rmtree(run.out, ignore_errors=True)
    os.makedirs(run.work)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scenario = {"name": os.path.basename(run.out), "parties": args.parties, "seconds": args.seconds,
                "plan": plan, "pids": {}, "schedule": [], "private": args.private}
    admin = None
    try:
        run.setup(args.parties)
        info, tls = run.start_service(plan)
        run.start_hosts(plan, info, tls)
        admin = Admin(run.layout["service_ns"], info["admin_port"])
        sample_until_done(run, admin, plan, scenario["pids"])
        run.wait_hosts()
    except Skip as why:
        print("skipped: %s" % why)
        shutil.rmtree(run.out, ignore_errors=True)
        return SKIP
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        if admin is not None:
            admin.close()
        run.teardown()
    codes = {name: host["code"] for name, host in run.hosts.items()}
    write_json(os.path.join(run.out, "scenario.json"), scenario)
    hosts = analyse(run.out, plan, codes)
    analysis.rates_while_present(hosts, plan)
    failures = analysis.check(hosts, plan) if args.check else []
    echo = echo_figures.call_figures(run.out, plan) if args.room else None
    if echo is not None and args.check:
        failures = [line for line in failures if not tone_condition(line)]
        failures += echo_figures.failures(echo, enhancement=not args.no_enhancement, goals=args.echo_goals)
    if args.check:
        logged = {pid: hosts[name].get("events_logged") for name, pid in scenario["pids"].items() if name in hosts}
        timed = {pid: hosts[name].get("cdr_audio_send") for name, pid in scenario["pids"].items() if name in hosts}
        failures += analysis.check_service(analysis.service_report(os.path.join(run.work, "service.log")), logged,
                                           timed)
        # Each host's own statistics against what the relay measured.
        failures += callfigures.check_statistics(callfigures.scenario_summary(run.out))
        if args.private:
            failures += road.check_private_road(run.out, scenario["pids"])
    summary = {"parties": args.parties, "seconds": args.seconds, "plan": plan,
               "exit_codes": codes, "hosts": analysis.public(hosts),
               "failures": failures if args.check else None}
    if echo is not None:
        summary["echo"] = echo
        write_json(os.path.join(run.out, "echo.json"), echo)
    write_json(os.path.join(run.out, "summary.json"), summary)
    write_json(os.path.join(run.out, "figures.json"), analysis.figures(hosts))
    print("\n".join(analysis.summary_lines(hosts)))
    if echo is not None:
        print("\n".join(echo_figures.summary_lines(echo)))
    ok = all(code == 0 for code in codes.values()) and not failures
    if ok and not args.keep:
        shutil.rmtree(run.work, ignore_errors=True)
    elif not ok:
        print("working files and the service's log kept in %s" % run.work)
    for line in failures:
        print("FAILED: " + line)
    if args.check:
        print("e2e check: %s" % ("passed" if not failures else "%d condition(s) failed" % len(failures)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
