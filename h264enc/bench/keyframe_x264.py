#!/usr/bin/python3
"""Key-frame sizes beside x264 at the same target rate.

For every content kind and picture size, codes a clip through the wrapper's
rate control (as a call does: one thread, the intra period in frames) and
through x264 (ffmpeg's libx264 with the same key-frame interval and a VBV of
half a second), and prints per encoder the largest IDR picture in kB and in
milliseconds of the target rate, the mean PSNR of the IDR pictures, the
produced rate over the clip and the skipped frames.

    h264enc/bench/keyframe_x264.py [path/to/lumo_yuv_encode]

Environment: FRAMES (150), FPS (30), INTRA (60 frames), ENTROPY (cavlc;
cabac compares against x264 veryfast high), SIZES ("640x360:600000
640x360:1500000 1280x720:1500000": size and target bit/s), KINDS (all;
a comma list of the names below), TMPDIR_BASE (/dev/shm).

    h264enc/bench/keyframe_x264.py --call [path/to/lumo_yuv_encode]

The call's mode: High profile with CABAC, one layer, camera usage, no intra
period, and a receiver's key-frame request before input frame KEY_AT (150)
of FRAMES (300); x264 is ffmpeg's libx264 superfast (zerolatency, no
B-frames, one thread, the same target, a VBV of half a second) with an IDR
forced at the same frame. With PERIOD=60 both code an IDR every 60 frames
instead, and the figures are the mean over every IDR after the first. Per
encoder: the IDR's size in ms of the target, its PSNR against the mean of
the second before (dB), the mean PSNR of the IDR and the 30 frames after it
as a receiver shows them (a skipped frame shows the one before), the frames
until the picture is back within 1 dB of the second before, the skipped
frames in the second after, the longest wait in a pacer that sends at
the target rate, over that second (ms), and the skipped frames in the
second before (the steady state's own skipping). The last column is ours
minus x264 over the IDR and its second. CALL_KINDS (all of CALL_CLIPS), CALL_SIZES
("640x360 1280x720"), CALL_RATES ("300000 500000 1000000").
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

# name, usage mode of the wrapper (3: camera, as a call asks for it; 4: screen
# content), lavfi graph ({w}, {h}: the picture size, {r}: the frame rate).
KINDS = [
    ("camera", 3, "mandelbrot=size={w}x{h}:rate={r}:start_scale=0.5:end_scale=0.45,gblur=sigma=1.5,"
                  "noise=alls=8:allf=t"),
    ("camera-flat", 3, "gradients=size={w}x{h}:rate={r}:speed=0.02,noise=alls=10:allf=t"),
    ("testsrc2", 3, "testsrc2=size={w}x{h}:rate={r}"),
    ("mandelbrot", 3, "mandelbrot=size={w}x{h}:rate={r}"),
    ("cellauto", 3, "cellauto=size={w}x{h}:rate={r}:rule=30:random_fill_ratio=0.5"),
    ("screen-text", 4, "testsrc=size={w}x{h}:rate={r}"),
    ("screen-life", 4, "life=size={w}x{h}:rate={r}:mold=10:ratio=0.1:death_color=#204060:life_color=#ffe0a0"),
    ("screen-bars", 4, "smptehdbars=size={w}x{h}:rate={r}"),
]


# Clips for the call's mode: name, lavfi graph ({w}, {h}, {r} as above;
# {n}: the frames; {w2}, {h2}: twice the size). Detailed pictures (fine
# fixed grain over smooth and busy areas, like a photograph's texture) that
# a camera moves over, with a little sensor noise; and a synthetic pattern.
CALL_CLIPS = [
    ("camera-shake", "mandelbrot=size={w2}x{h2}:rate={r}:start_scale=0.6:end_scale=0.6,noise=alls=40,"
                     "gblur=sigma=0.9,crop={w}:{h}:x='{w}/4+{w}/80*sin(n*0.5)+{w}/200*sin(n*1.7)'"
                     ":y='{h}/4+{h}/60*cos(n*0.4)+{h}/150*sin(n*1.9)',noise=alls=4:allf=t"),
    ("pan-zoom", "mandelbrot=size={w2}x{h2}:rate={r}:start_scale=0.6:end_scale=0.6,trim=end_frame=1,"
                 "noise=alls=40,gblur=sigma=0.9,zoompan=z='1+0.0015*on':x='iw/4+on*{w}/400':y='ih/4+on*{h}/900':d={n}"
                 ":s={w}x{h}:fps={r},noise=alls=4:allf=t"),
    ("synthetic", "testsrc2=size={w}x{h}:rate={r}"),
]


def run(args, env=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env)


def make_source(work, graph, width, height, fps, frames):
    path = os.path.join(work, "source.yuv")
    full = graph.format(w=width, h=height, r=fps)
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", full, "-frames:v", str(frames),
         "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", path])
    return path


def decode(stream, out):
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", stream, "-f", "rawvideo",
         "-pix_fmt", "yuv420p", "-y", out])
    return out


def psnr(a, b):
    mse = np.mean((a.astype(np.int32) - b.astype(np.int32)) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 * 255.0 / mse)


def idr_psnr(src, dec, width, height, frames_log):
    """Mean PSNR (all planes) of the IDR pictures; frames_log lists per input
    frame (index, bytes, nal type), skipped frames with 0 bytes."""
    size = width * height * 3 // 2
    source = np.memmap(src, dtype=np.uint8, mode="r")
    decoded = np.memmap(dec, dtype=np.uint8, mode="r")
    values = []
    coded = 0
    for index, nbytes, nal in frames_log:
        if nbytes == 0:
            continue
        if nal == 5:
            values.append(psnr(source[index * size:(index + 1) * size], decoded[coded * size:(coded + 1) * size]))
        coded += 1
    return sum(values) / len(values) if values else 0.0


def ours(driver, work, src, kind_usage, width, height, fps, rate, frames, entropy, intra):
    out = os.path.join(work, "ours.264")
    log = os.path.join(work, "ours.txt")
    env = dict(os.environ, LUMO_FRAME_LOG=log, LUMO_USAGE=str(kind_usage))
    run([driver, src, str(width), str(height), str(fps), str(rate), out, str(frames), entropy, str(intra)], env=env)
    with open(log) as f:
        frames_log = [tuple(int(v) for v in line.split()) for line in f]
    return out, frames_log


def x264(work, src, width, height, fps, rate, entropy, intra):
    out = os.path.join(work, "x264.264")
    preset, profile = ("veryfast", "high") if entropy == "cabac" else ("superfast", "baseline")
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{width}x{height}",
         "-r", str(fps), "-i", src, "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency",
         "-profile:v", profile, "-bf", "0", "-refs", "1", "-threads", "1", "-g", str(intra),
         "-keyint_min", str(intra), "-sc_threshold", "0", "-b:v", str(rate), "-maxrate", str(rate),
         "-bufsize", str(rate // 2), "-f", "h264", "-y", out])
    probe = run(["ffprobe", "-v", "error", "-f", "h264", "-show_entries", "packet=size,flags", "-of", "csv=p=0", out])
    frames_log = []
    for i, line in enumerate(probe.stdout.split()):
        size, flags = line.split(",", 1)
        frames_log.append((i, int(size), 5 if "K" in flags else 1))
    return out, frames_log


def summary(name, src, stream, frames_log, work, width, height, fps, rate):
    dec = decode(stream, os.path.join(work, name + ".yuv"))
    idrs = [b for _, b, n in frames_log if n == 5]
    largest = max(idrs) if idrs else 0
    total = sum(b for _, b, _ in frames_log)
    kbps = total * 8 * fps / len(frames_log) / 1000
    skipped = sum(1 for _, b, _ in frames_log if b == 0)
    return (largest / 1000, largest * 8 * 1000 / rate, idr_psnr(src, dec, width, height, frames_log), kbps,
            skipped, len(idrs))


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/rel/h264enc/lumo_yuv_encode"
    if not os.access(driver, os.X_OK):
        sys.exit(f"no driver at {driver} (build with -DVESK_BUILD_BENCH=ON)")
    frames = int(os.environ.get("FRAMES", "150"))
    fps = int(os.environ.get("FPS", "30"))
    intra = int(os.environ.get("INTRA", "60"))
    entropy = os.environ.get("ENTROPY", "cavlc")
    sizes = os.environ.get("SIZES", "640x360:600000 640x360:1500000 1280x720:1500000").split()
    wanted = os.environ.get("KINDS")
    kinds = [k for k in KINDS if wanted is None or k[0] in wanted.split(",")]
    base = os.environ.get("TMPDIR_BASE", "/dev/shm")
    print(f"{frames} frames at {fps} fps, intra period {intra} frames, {entropy}; IDR: largest key frame,"
          " ms of the target rate, mean PSNR (dB) of the key frames; rate over the clip")
    header = (f"{'content':<12} {'size':>9} {'kbit/s':>6} | {'ours IDR kB':>11} {'ms':>5} {'PSNR':>5}"
              f" {'kbit/s':>6} {'skip':>4} | {'x264 IDR kB':>11} {'ms':>5} {'PSNR':>5} {'kbit/s':>6}")
    print(header)
    print("-" * len(header))
    for size_and_rate in sizes:
        dims, rate = size_and_rate.split(":")
        width, height = (int(v) for v in dims.split("x"))
        rate = int(rate)
        for name, usage, graph in kinds:
            with tempfile.TemporaryDirectory(dir=base, prefix="h264enc-keyframe.") as work:
                src = make_source(work, graph, width, height, fps, frames)
                stream, log = ours(driver, work, src, usage, width, height, fps, rate, frames, entropy, intra)
                o = summary("ours", src, stream, log, work, width, height, fps, rate)
                stream, log = x264(work, src, width, height, fps, rate, entropy, intra)
                x = summary("x264", src, stream, log, work, width, height, fps, rate)
            print(f"{name:<12} {dims:>9} {rate // 1000:>6} | {o[0]:>11.1f} {o[1]:>5.0f} {o[2]:>5.1f} {o[3]:>6.0f}"
                  f" {o[4]:>4} | {x[0]:>11.1f} {x[1]:>5.0f} {x[2]:>5.1f} {x[3]:>6.0f}", flush=True)


def make_call_source(work, graph, width, height, fps, frames):
    path = os.path.join(work, "source.yuv")
    full = graph.format(w=width, h=height, r=fps, n=frames, w2=2 * width, h2=2 * height)
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", full, "-frames:v", str(frames),
         "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", path])
    return path


def call_ours(driver, work, src, width, height, fps, rate, frames, period, key_at):
    out = os.path.join(work, "ours.264")
    log = os.path.join(work, "ours.txt")
    env = dict(os.environ, LUMO_FRAME_LOG=log, LUMO_USAGE="3", LUMO_KEY_AT=str(key_at) if not period else "")
    run([driver, src, str(width), str(height), str(fps), str(rate), out, str(frames), "cabac", str(period)], env=env)
    with open(log) as f:
        frames_log = [tuple(int(v) for v in line.split()) for line in f]
    return out, frames_log


def call_x264(work, src, width, height, fps, rate, period, key_at):
    out = os.path.join(work, "x264.264")
    gop = ["-g", str(period), "-keyint_min", str(period)] if period else \
          ["-g", "100000", "-force_key_frames", f"expr:eq(n,{key_at})", "-forced-idr", "1"]
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{width}x{height}",
         "-r", str(fps), "-i", src, "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency",
         "-profile:v", "high", "-bf", "0", "-threads", "1", *gop, "-sc_threshold", "0",
         "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate // 2), "-f", "h264", "-y", out])
    probe = run(["ffprobe", "-v", "error", "-f", "h264", "-show_entries", "packet=size,flags", "-of", "csv=p=0", out])
    frames_log = []
    for i, line in enumerate(probe.stdout.split()):
        size, flags = line.split(",", 1)
        frames_log.append((i, int(size), 5 if "K" in flags else 1))
    return out, frames_log


def shown_psnr(src, dec, width, height, frames_log):
    """PSNR per input frame of the picture a receiver shows for it: the
    last coded one (None before the first)."""
    size = width * height * 3 // 2
    source = np.memmap(src, dtype=np.uint8, mode="r")
    decoded = np.memmap(dec, dtype=np.uint8, mode="r")
    values = []
    coded = -1
    for index, nbytes, _ in frames_log:
        if nbytes > 0:
            coded += 1
        if coded < 0:
            values.append(None)
            continue
        values.append(psnr(source[index * size:(index + 1) * size], decoded[coded * size:(coded + 1) * size]))
    return values


def pacer_wait_ms(frames_log, first, count, fps, rate):
    """Longest wait of a frame's last byte in a queue that sends at the target
    rate, over input frames first..first+count-1 (the queue as it stands
    when `first` arrives included)."""
    backlog = 0.0  # bits
    per_frame = rate / fps
    longest = 0.0
    for index, nbytes, _ in frames_log:
        if index >= first + count:
            break
        backlog += nbytes * 8
        if index >= first:
            longest = max(longest, backlog * 1000.0 / rate)
        backlog = max(0.0, backlog - per_frame)
    return longest


def call_figures(values, frames_log, idr_frames, fps, rate):
    """The means over the IDR pictures given (input indices)."""
    rows = []
    for at in idr_frames:
        if at < fps or at + fps >= len(values) or frames_log[at][1] == 0:
            continue
        before = float(np.mean(values[at - fps:at]))
        window = values[at:at + fps + 1]
        back = next((k for k, v in enumerate(values[at:], 0) if v >= before - 1.0), len(values) - at)
        rows.append((frames_log[at][1] * 8 * 1000.0 / rate, values[at] - before, float(np.mean(window)), back,
                     sum(1 for _, b, _ in frames_log[at + 1:at + fps + 1] if b == 0),
                     pacer_wait_ms(frames_log, at, fps + 1, fps, rate),
                     sum(1 for _, b, _ in frames_log[at - fps:at] if b == 0)))
    if not rows:
        return None
    return tuple(float(np.mean([r[k] for r in rows])) for k in range(7))


def call_main(driver):
    frames = int(os.environ.get("FRAMES", "300"))
    fps = int(os.environ.get("FPS", "30"))
    key_at = int(os.environ.get("KEY_AT", "150"))
    period = int(os.environ.get("PERIOD", "0"))
    sizes = os.environ.get("CALL_SIZES", "640x360 1280x720").split()
    rates = [int(r) for r in os.environ.get("CALL_RATES", "300000 500000 1000000").split()]
    wanted = os.environ.get("CALL_KINDS")
    clips = [c for c in CALL_CLIPS if wanted is None or c[0] in wanted.split(",")]
    base = os.environ.get("TMPDIR_BASE", "/dev/shm")
    what = f"an IDR every {period} frames" if period else f"a key-frame request at frame {key_at}"
    print(f"{frames} frames at {fps} fps, High/CABAC, one layer, {what}; x264 superfast, VBV 0.5 s")
    half = f"{'IDR ms':>6} {'drop':>5} {'IDR+1s':>6} {'back':>4} {'skip':>4} {'queue':>5} {'pre':>4}"
    header = f"{'clip':<12} {'size':>8} {'kbit/s':>6} | ours {half} | x264 {half} | {'delta':>5}"
    print(header)
    print("-" * len(header))
    for clip, graph in clips:
        for dims in sizes:
            width, height = (int(v) for v in dims.split("x"))
            with tempfile.TemporaryDirectory(dir=base, prefix="h264enc-keyframe.") as work:
                src = make_call_source(work, graph, width, height, fps, frames)
                for rate in rates:
                    row = []
                    for name in ("ours", "x264"):
                        if name == "ours":
                            stream, log = call_ours(driver, work, src, width, height, fps, rate, frames, period,
                                                    key_at)
                        else:
                            stream, log = call_x264(work, src, width, height, fps, rate, period, key_at)
                        dec = decode(stream, os.path.join(work, name + ".yuv"))
                        values = shown_psnr(src, dec, width, height, log)
                        idrs = [i for i, b, n in log if n == 5 and i > 0] if period else [key_at]
                        row.append(call_figures(values, log, idrs, fps, rate))
                    cells = []
                    for name, f in zip(("ours", "x264"), row):
                        cells.append(f"{name} " + ("n/a" if f is None else
                                     f"{f[0]:>6.0f} {f[1]:>5.1f} {f[2]:>6.2f} {f[3]:>4.0f} {f[4]:>4.1f} {f[5]:>5.0f} {f[6]:>4.1f}"))
                    delta = row[0][2] - row[1][2] if row[0] and row[1] else float("nan")
                    print(f"{clip:<12} {dims:>8} {rate // 1000:>6} | {cells[0]} | {cells[1]} | {delta:>5.2f}",
                          flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--call":
        driver = sys.argv[2] if len(sys.argv) > 2 else "build/rel/h264enc/lumo_yuv_encode"
        if not os.access(driver, os.X_OK):
            sys.exit(f"no driver at {driver} (build with -DVESK_BUILD_BENCH=ON)")
        call_main(driver)
    else:
        main()
