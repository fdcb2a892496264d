#!/usr/bin/python3
"""Random command lines made of the option groups of the help, run on small generated inputs.

Each run gets a time limit and is classified; a failing line is reduced to the shortest line that
still fails the same way and printed. The table regressions.tsv holds the lines of every failure
found so far; rows marked "pending" are run and reported but do not fail the check.

usage: combine.py --program KORVANE [--seconds S] [--seed N|random] [--jobs J] [--timeout T]
                  [--keep DIR] [--regressions] [--no-fuzz] [--work DIR]
"""
import argparse
import math
import os
import random
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, FIRST_COMPLETED, wait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inputs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Classes that fail a run; "ok", "refused" and "gain" are clean.
FAILING = ("sanitizer", "assertion", "signal", "timeout", "memory", "internal", "status", "no-output", "blown-up",
           "error-on-success")
SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:")
INTERNAL = re.compile(r"(?i)\bbug\b|please report|internal ?error|needs fix")
ASSERTION = re.compile(r"check failed|Assertion .* failed")
MEMORY = re.compile(r"bad_alloc|hard rss limit|out of memory|allocation-size-too-big|requested allocation size")
ERROR_TEXT = re.compile(r"(?i)\*\*\* ?error|\berror\b|\bfatal\b")
# Finite levels above the bound that the help says the line asks for: the envelope scaling's arithmetic
# (-envscal), the product of two spectra's amplitudes (-Gmul, -Gamul: it grows with the window), and any
# change of the spectrum at a step near the window size, which the run warns about.
# Such runs are classed "gain": counted, not failing. Non-finite samples always fail.
GAIN_OPTIONS = ("-envscal", "-envscal-pw", "-envscal-en", "-envscal-ml", "-envscal-no", "-Gmul", "-Gamul")
WEAK_OVERLAP = "the synthesis windows overlap weakly"


# ---------------------------------------------------------------------------------------------
# Option groups. Each returns the tokens of one group; @I, @P and @A stand for the input folders.

def pick(rng, *choices):
    return rng.choice(choices)


def number(rng, lo, hi, digits=2):
    return ("%%.%df" % digits) % rng.uniform(lo, hi)


def method(rng, z):
    """The analysis of input 1 (sound runs draw the methods that make spectra more often)."""
    spectra = [["-A"], ["-Afft"], ["-Afft", pick(rng, "30", "500Hz", "40")], ["-Areasfft"],
               ["-Afreeze", str(rng.randint(1, 20))],
               ["-Anewfreeze", pick(rng, "0.3,0.5,0.1", "@P/freeze.txt", "0.2,0.2,0.1,e")]]
    data = [["-Alpc"], ["-Alpc", "20"], ["-Alpc_inv"], ["-Aced"], ["-Aced", "40"], ["-Atenv"], ["-Atenv_inv"],
            ["-Af0", "fm50"], ["-Af0", "fm60"], ["-Af0", "n3,sm5"], ["-Af0p", "fm50"], ["-Aformant_lpc"], ["-Aformant_ced"],
            ["-Apic"], ["-Apic", ".5"], ["-Apic", "n10"], ["-Amask"], ["-Amask", "amp"], ["-Araw"],
            ["-Araw", "3"]]
    if z:
        return rng.choice(spectra * 4 + data)
    return rng.choice(spectra + data)


def transformation(rng):
    table = [
        lambda: ["-D" + pick(rng, "0.5", "1.5", "2", "4", "0.25", "@P/dil.txt")],
        lambda: ["-trans", pick(rng, "300", "-700", "1200", "@P/trans.txt")],
        lambda: ["-transke", pick(rng, "500", "-1200", "1200")],
        lambda: ["-transenv", pick(rng, "300", "-300")],
        lambda: ["-transnc", pick(rng, "2086", "-500")],
        lambda: ["-transmo", pick(rng, "0", "1", "2")],
        lambda: ["-syntr"],
        lambda: ["-shape", pick(rng, "1", "2", "4")],
        lambda: ["-sh_ovmod", pick(rng, "0", "1", "2")],
        lambda: ["-rnd_force"],
        lambda: ["-envp"],
        lambda: ["-envscal", pick(rng, "2", "0.5,1", "1.5")],
        lambda: ["-envscal-ml", pick(rng, "1.1,1", "0.8")],
        lambda: ["-female", pick(rng, "1", "0.5")],
        lambda: ["-male", pick(rng, "1", "0.5")],
        lambda: ["-dup", pick(rng, "0.1,0.5", "0.05")],
        lambda: ["-P1"], lambda: ["-Pn"], lambda: ["-P0"],
        lambda: ["-icps"],
        lambda: ["-Fbande", "@P/bande.txt"],
        lambda: ["-Fbreakpt", "@P/breakpt.txt"],
        lambda: ["-Fbreakpt-noex", "@P/breakpt2.txt"],
        lambda: ["-Fclip", "@P/clip.txt"],
        lambda: ["-Ffof", "@P/fof.txt"],
        lambda: ["-Ffifof", "@P/fifof.txt"],
        lambda: ["-Fdenoise", "@P/denoise.txt"],
        lambda: ["-Fsurface", "@P/surface.txt"],
        lambda: ["-Ffshift", pick(rng, "0", "100", "-50")],
        lambda: ["-Fsub", "@A/noise_om1.sdif"],
        lambda: ["-Fgabarit", pick(rng, "@A/vowel_g3.gab", "@A/vowel_lpc_oe.sdif")],
        lambda: ["-ggain", pick(rng, "0.5", "@P/gain.txt")],
        lambda: ["-gfilter", pick(rng, "1,1;100,1,-0.5", "@P/filt.txt")],
        lambda: ["-gtremolo", "sinus", "@P/trem.txt"],
        lambda: ["-trmdlp", "5,50"], lambda: ["-trmdle", "5,50"],
        lambda: ["-vu_remix", pick(rng, "1,0.5", "0.5")],
        lambda: ["-norm"], lambda: ["-ramp"],
        lambda: ["-Ipos", pick(rng, "@P/pos.txt", "@P/pos2.txt")],
        lambda: ["-output_env"], lambda: ["-output_vuf"],
        lambda: ["-keepUV", pick(rng, "T", "D", "DT")],
        lambda: ["-Vuf", pick(rng, "@P/vuf.txt", "@A/vowel_vuf.sdif", "3000")],
        lambda: ["-F0", "@P/f0.txt"],
        lambda: ["-ns"],
        lambda: ["-td_minoff", "0.05"],
        lambda: ["-td_G", pick(rng, "2", "5")],
        lambda: ["-vu_rth", pick(rng, "0.1", "0.6")],
        lambda: ["-vu_fac", "1.5"],
        lambda: ["-envorder", pick(rng, "20", "60")],
        lambda: ["-envtr", "500Hz"],
        lambda: ["-U"],
    ]
    return rng.choice(table)()


def second_input(rng):
    sound = pick(rng, "harm_m.wav", "vowel_m.wav", "harm_st.wav", "noise_m.wav", "harm_24.aiff")
    group = ["-s", "@I/" + sound]
    group += rng.choice([["-a"], ["-alpc"], ["-aced", "40"], ["-atenv"], ["-afreeze", "3"], ["-areasfft"]])
    mixer = rng.choice([[], ["-Gcross"], ["-Gcross", "@P/cross.txt"], ["-Gadd", "@P/add.txt"], ["-Gmul"],
                        ["-Gamul"], ["-Gpmul"]])
    return [group] + ([mixer] if mixer else [])


def framing(rng):
    table = [
        lambda: ["-M" + pick(rng, "256", "512", "1024", "2048", "4096", "auto", "64")],
        lambda: ["-N" + pick(rng, "1024", "2048", "4096", "8192")],
        lambda: ["-I" + pick(rng, "64", "128", "256", "512", "1000")],
        lambda: ["-W" + pick(rng, "hanning", "hamming", "blackman", "kaiser", "rectangular", "triangular",
                             "exactblackman")],
        lambda: ["-B" + pick(rng, "0.2", "0.5", "1000")],
        lambda: ["-E" + pick(rng, "0.8", "1.2", "100")],
        lambda: ["-mt", pick(rng, "1", "2", "4")],
        lambda: ["-oversamp", pick(rng, "2", "4,2")],
    ]
    return rng.choice(table)()


def data_output(rng):
    return rng.choice([[], [], ["-OS" + str(rng.randint(0, 7))], ["-Og" + pick(rng, "1", "3", "4")], ["-Oa"],
                       ["-Ob"], ["-Of"], ["-OT"], ["-OV"], ["-OE"], ["-OM1"], ["-OL"]])


def draw(rng):
    """One command line as groups of tokens; the first group is input 1, the last the output."""
    stored = rng.random() < 0.08
    z = rng.random() < 0.7
    groups = []
    if stored:
        groups.append(["-isdata", "S", "-S",
                       "@A/" + pick(rng, "vowel_s3.sdif", "vowel_s4.sdif", "vowel_g3.gab", "vowel_g4.gab",
                                    "harm_d2_s7.sdif")])
    else:
        groups.append(["-S", "@I/" + rng.choice(inputs.SOUNDS)])
        groups.append(method(rng, z))
    for _ in range(rng.choice((0, 1, 1, 2, 2, 3, 4))):
        groups.append(transformation(rng))
    if rng.random() < 0.2:
        groups += second_input(rng)
    for _ in range(rng.choice((0, 1, 1, 2, 3))):
        groups.append(framing(rng))
    if z:
        groups.append(["-Z"])
        groups.append(["-Os" + pick(rng, "Wf", "Wf", "Wf", "W24", "W")])
        groups.append(["@O.wav"])
    else:
        out = data_output(rng)
        if out:
            groups.append(out)
        groups.append(["@O." + pick(rng, "sdif", "sdif", "txt", "bin", "gab")])
    return groups


# ---------------------------------------------------------------------------------------------
# Running and classifying

def read_wav_peak(path):
    """(frames, peak, non-finite count) of a WAV file the program wrote, or None when unreadable."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    pos, fmt, bits, channels, samples = 12, None, None, 1, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt, channels, _, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if fmt == 0xFFFE and len(body) >= 26:
                fmt = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        return None
    width = bits // 8
    count = len(samples) // width
    peak, bad = 0.0, 0
    if fmt == 3:
        values = struct.unpack("<%d%s" % (count, "f" if bits == 32 else "d"), samples[:count * width])
        for v in values:
            if v != v or v in (float("inf"), float("-inf")):
                bad += 1
            elif abs(v) > peak:
                peak = abs(v)
    else:
        full = float(1 << (bits - 1))
        if bits == 16:
            values = struct.unpack("<%dh" % count, samples[:count * 2])
            peak = max((abs(v) for v in values), default=0) / full
        else:
            step = width
            for i in range(0, count * step, step):
                v = int.from_bytes(samples[i:i + step], "little", signed=bits > 8)
                peak = max(peak, abs(v) / full)
    return count // max(channels, 1), peak, bad


class Runner:
    def __init__(self, program, folders, timeout, sanitized):
        self.program = program
        self.folders = dict(zip(("@I", "@P", "@A"), folders))
        self.timeout = timeout
        self.sanitized = sanitized
        self.env = dict(os.environ)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1:hard_rss_limit_mb=3000:allocator_may_return_null=0")
        self.env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")

    def expand(self, groups, out_dir):
        args = []
        for group in groups:
            for token in group:
                for key, value in self.folders.items():
                    token = token.replace(key, value)
                args.append(token.replace("@O", os.path.join(out_dir, "out")))
        return args

    def _limit(self):
        if not self.sanitized:  # a run that grows without end stops at 3 GB (sanitizers reserve more)
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    def run(self, groups, peak_limit=None):
        """(class, detail) of one run. peak_limit: the largest sound peak that counts as clean."""
        out_dir = tempfile.mkdtemp(prefix="krv-comb-")
        try:
            args = self.expand(groups, out_dir)
            started = time.monotonic()
            proc = subprocess.Popen([self.program] + args, cwd=out_dir, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                    start_new_session=True, preexec_fn=self._limit)
            try:
                out, err = proc.communicate(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)  # the run's own process group
                proc.communicate()
                return "timeout", "no end after %g s" % self.timeout
            seconds = time.monotonic() - started
            err = err.decode("utf-8", "replace")
            status = proc.returncode
            first = lambda rx: next((l.strip() for l in err.splitlines() if rx.search(l)), "")
            if SANITIZER.search(err):
                return "sanitizer", first(SANITIZER)
            if MEMORY.search(err):
                return "memory", first(MEMORY)
            if ASSERTION.search(err):
                return "assertion", first(ASSERTION)
            if status < 0:
                return "signal", "signal %d" % -status
            if INTERNAL.search(err):
                return "internal", first(INTERNAL)
            if status in (255, 214):
                lines = [l for l in err.strip().splitlines() if "has finished" not in l]
                return "refused", first(ERROR_TEXT) or (lines[-1] if lines else "exit %d" % status)
            if status != 0:
                return "status", "exit %d" % status
            if ERROR_TEXT.search(err):
                return "error-on-success", first(ERROR_TEXT)
            output = [a for a in args if a.startswith(os.path.join(out_dir, "out"))]
            names = set(os.listdir(out_dir))
            if output and "-ON" not in " ".join(args) and not names:
                return "no-output", "exit 0, no output file"
            # One f0 per struck note: a sound without attacks has an empty f0 table. Raw floats (-Ob)
            # mark no frame: a frame without formants or peaks (one sample, silence) writes nothing.
            elements = "-Ob" in args and any(m in args for m in ("-Aformant_lpc", "-Aformant_ced", "-Apic", "-Amask"))
            if output and names and all(os.path.getsize(os.path.join(out_dir, n)) == 0 for n in names) \
                    and "-Af0p" not in args and not elements:
                return "no-output", "exit 0, empty output"
            if output and output[-1].endswith(".wav") and "-Z" in args:
                info = read_wav_peak(output[-1])
                if info is None:
                    return "no-output", "exit 0, unreadable sound"
                frames, peak, bad = info
                # An uncentred one-sample sound is one sample long; a tape-speed transposition up
                # ("-transnc", no compensating stretch) makes that less than one sample.
                shortened = any(a.endswith("/one.wav") for a in args) and "-U" in args and any(
                    args[i] == "-transnc" and i + 1 < len(args) and not args[i + 1].startswith("-")
                    for i in range(len(args)))
                if frames == 0 and not shortened:
                    return "no-output", "exit 0, sound of 0 frames"
                if bad:
                    return "blown-up", "%d non-finite samples" % bad
                if peak_limit is None and peak > 1000:
                    if any(a in GAIN_OPTIONS for a in args) or WEAK_OVERLAP in err:
                        return "gain", "peak %.3g, as the help of the line's options says" % peak
                    return "blown-up", "peak %.3g" % peak
                if peak_limit is not None and peak > peak_limit:
                    return "blown-up", "peak %.3g above %.3g" % (peak, peak_limit)
            return "ok", "%.2f s" % seconds
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)

    def reduce(self, groups, key, deadline):
        """Drops groups while the run fails the same way (the same signature); input 1 and the output
        stay."""
        changed = True
        while changed and time.monotonic() < deadline:
            changed = False
            for i in range(len(groups) - 2, 0, -1):
                if time.monotonic() >= deadline:
                    break
                trial = groups[:i] + groups[i + 1:]
                if signature(*self.run(trial)) == key:
                    groups, changed = trial, True
                    break
        return groups


def signature(klass, detail):
    """What makes two failures the same kind: the class, and the message without its numbers for the
    classes whose message names the fault."""
    if klass in ("internal", "assertion", "error-on-success", "status", "no-output"):
        return klass + ":" + re.sub(r"0x[0-9a-fA-F]+|\d+(\.\d+)?", "#", detail)
    return klass


def show(groups):
    return " ".join(shlex.quote(t) for g in groups for t in g)


def parse_line(text):
    """A table line back into groups: an option and the words after it that do not begin with '-'."""
    tokens = shlex.split(text)
    groups = []
    for t in tokens:
        if groups and not t.startswith("-") and not t.startswith("@O"):
            groups[-1].append(t)
        else:
            groups.append([t])
    return groups


# ---------------------------------------------------------------------------------------------

def regressions(runner, path, known):
    """Runs every row of the table; returns the failing rows that are not pending. The signatures of
    the pending rows that fail go to known."""
    failed = []
    with open(path) as f:
        rows = [l.rstrip("\n").split("\t") for l in f if l.strip() and not l.startswith("#")]
    jobs = []
    with ThreadPoolExecutor(max_workers=runner.jobs) as pool:
        for row in rows:
            ident, state, peak, line = row[0], row[1], row[2], row[3]
            # "gain": the level is the arithmetic the line asks for (help of the option); only its
            # finiteness and the other classes count.
            limit = math.inf if state == "gain" else float(peak) if peak not in ("-", "") else None
            jobs.append((ident, state, line, pool.submit(runner.run, parse_line(line), limit)))
        for ident, state, line, job in jobs:
            klass, detail = job.result()
            clean = klass not in FAILING
            mark = "ok" if clean else ("PENDING" if state == "pending" else "FAIL")
            print("regression %-4s %-8s %-16s %s  [%s]" % (ident, mark, klass, detail, line), flush=True)
            if not clean and state != "pending":
                failed.append(ident)
            if not clean and state == "pending":
                known.setdefault(signature(klass, detail), ident)
    return failed


STOP = threading.Event()  # set by SIGTERM: the runs under way finish, then the summary is printed


def fuzz(runner, seconds, seed, keep, known):
    """Draws lines until the time is up; returns the failures (class, detail, reduced line) that are
    not of a kind a pending table row shows (known: signature -> row)."""
    deadline = time.monotonic() + seconds
    found, seen = [], set()
    counts = {}
    lock = threading.Lock()

    def one(index):
        rng = random.Random("%s:%d" % (seed, index))
        groups = draw(rng)
        klass, detail = runner.run(groups)
        if klass in FAILING:
            with lock:
                key = signature(klass, detail)
                new = key not in seen and key not in known
                seen.add(key)
            if new:
                reduced = runner.reduce(groups, key, time.monotonic() + runner.reduce_seconds)
                return index, klass, detail, groups, reduced
            return index, klass, detail, groups, None
        return index, klass, detail, groups, None

    index = 0
    with ThreadPoolExecutor(max_workers=runner.jobs) as pool:
        running = set()
        while True:
            while len(running) < runner.jobs and time.monotonic() < deadline and not STOP.is_set():
                running.add(pool.submit(one, index))
                index += 1
            if not running:
                break
            done, running = wait(running, return_when=FIRST_COMPLETED)
            for job in done:
                i, klass, detail, groups, reduced = job.result()
                counts[klass] = counts.get(klass, 0) + 1
                if klass in FAILING:
                    row = known.get(signature(klass, detail))
                    print("run %d: %s: %s%s\n  line:    %s" % (i, klass, detail,
                          " (of a kind that pending row %s shows)" % row if row else "", show(groups)), flush=True)
                    if reduced is not None:
                        print("  reduced: %s" % show(reduced), flush=True)
                        found.append((klass, detail, show(reduced)))
                        if keep:
                            os.makedirs(keep, exist_ok=True)
                            with open(os.path.join(keep, "found.tsv"), "a") as f:
                                f.write("seed %s run %d\t%s\t%s\t%s\n" % (seed, i, klass, detail, show(reduced)))
    total = sum(counts.values())
    print("combination fuzz: seed %s, %d runs: %s" % (seed, total,
          ", ".join("%s %d" % kv for kv in sorted(counts.items()))), flush=True)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--reduce-seconds", type=float, default=120, help="time to reduce one failing line")
    parser.add_argument("--keep", help="folder that collects the reduced lines of new failures")
    parser.add_argument("--regressions", action="store_true", help="run the table of regressions.tsv")
    parser.add_argument("--no-fuzz", action="store_true")
    parser.add_argument("--sanitized", action="store_true", help="the program is a sanitizer build")
    parser.add_argument("--work", help="folder for the inputs (default: a temporary one)")
    parser.add_argument("--print", type=int, metavar="N", help="print the first N drawn lines and stop")
    a = parser.parse_args()
    if a.print:
        for i in range(a.print):
            print(show(draw(random.Random("%s:%d" % (a.seed, i)))))
        return 0
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    if a.seed == "random":
        a.seed = str(random.SystemRandom().randrange(1 << 31))
    program = os.path.abspath(a.program)
    work = a.work or tempfile.mkdtemp(prefix="krv-comb-inputs-")
    folders = inputs.write_inputs(work, program)
    runner = Runner(program, folders, a.timeout, a.sanitized)
    runner.jobs = a.jobs
    runner.reduce_seconds = a.reduce_seconds
    status = 0
    known = {}
    if a.regressions:
        failed = regressions(runner, os.path.join(HERE, "regressions.tsv"), known)
        if failed:
            print("combination regressions failing: " + " ".join(failed))
            status = 1
    if not a.no_fuzz:
        print("combination fuzz: seed %s, %g s, %d jobs, %g s per run" % (a.seed, a.seconds, a.jobs, a.timeout),
              flush=True)
        if fuzz(runner, a.seconds, a.seed, a.keep, known):
            status = 1
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
