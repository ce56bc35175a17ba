#!/usr/bin/env python3
"""Benchmarks of setupVT side by side with the tools a user would use instead.

Run through bench/run.sh (what `make bench` runs), which makes sure that
hyperfine, GNU time and crudini are installed. Timing is hyperfine's median of
repeated runs; each figure against cp compares medians of setupVT and of
`cp --reflink=never` of the same file to a new name in the same directory,
both measured in the same hyperfine call. Peak memory is GNU time's maximum
resident set size (%M) of one more run of each command.

Questions, one table each:
  1. a whole successful run with tiny files, answer from a file, against
     /bin/true and a bash script that does the same job with crudini;
  2. the first run on settings files of 1, 10 and 100 MB that are not in
     normal form (the original put back before every run), as whole runs,
     against cp, git config -f, a python configparser read-set-write (up to
     10 MB) and crudini --set (1 MB only);
  3. second runs on the same sizes: the file already in normal form, once
     with the same answer as before (nothing to change) and once with the
     answer switching between two Kylix directories whose paths differ in
     length (every run changes the value), against cp;
  4. answers of 1, 10 and 100 MB on a pipe (a failed directory check), against
     head -n 1 on the same pipe;
  5. the first run on the shapes of content that cost the most per byte
     (many empty sections, many one-character lines, very long lines, no
     line end at all) at 10 and 100 MB, against the mixed file of question 2:
     time per MB, peak RSS and the address space a run needs (the smallest
     RLIMIT_AS, to 64 KiB, under which it succeeds).

The targets (the constants under "targets" below) stand next to their
figures, and a summary of all of them heads the report; cp is a peer whose
figures stand beside setupVT's, with no target. Inputs are generated
deterministically (fixed seeds) under BUILD/bench. The tables are printed and
written to bench/RESULTS.md. Sizes are in MB of 2^20 bytes.

--baseline PATH (`make bench BASELINE=PATH`): another setupVT binary, an
earlier build say, measured beside this one. It is copied into each bench
directory as setupVT-baseline, next to the copy of setupVT, so that it finds
the same Vorlanta.ini beside it (the settings file goes beside the program as
it was started). Every hyperfine call that times setupVT runs it too, as one
more command of the same call, on the same input, after the same preparation
before each of its runs; GNU time measures its peak memory the same way (the
address space of question 5 is setupVT's alone). The tables show its figures
beside setupVT's, a summary "setupVT / baseline" follows the targets, and the
report's head names it; the targets stay setupVT's.

For a quick look (never to be kept as bench/RESULTS.md):
  BENCH_SIZES="1 10"  the sizes of questions 2 to 5 (default "1 10 100");
                      question 5 takes those of 10 MB or more only;
  BENCH_RUNS=n        at most n timed runs and n warm-up runs of each
                      command in each hyperfine call;
  --out PATH, or BENCH_OUT=PATH   where the report goes instead of
                      bench/RESULTS.md.
"""
import argparse
import datetime
import hashlib
import inspect
import json
import os
import platform
import random
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

MB = 1 << 20
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
# The baseline (--baseline): its command name in hyperfine and the tables,
# and the name of its copy beside each copy of setupVT.
BASELINE, BASELINE_COPY = "baseline", "setupVT-baseline"

# hyperfine runs and warm-up runs per input size (MB). RUNS: the first run
# (setupVT and cp in one call) and the shapes; SECOND_RUNS: the second runs
# against cp; PEER_RUNS: git config and python configparser, each in a call of
# its own (seconds a run at 10 MB). Python configparser only up to
# PYTHON_MAX_MB: at 100 MB a run takes over 20 s on a quiet machine, over a
# minute on a busy one.
RUNS = {1: (15, 2), 10: (15, 2), 100: (10, 2)}
SECOND_RUNS = {1: (20, 3), 10: (15, 3), 100: (10, 2)}
PEER_RUNS = {1: (5, 1), 10: (3, 0), 100: (2, 0)}
PYTHON_MAX_MB = 10
CRUDINI_RUNS = 3  # at 1 MB only: seconds a run, and it grows much faster than the file
Q1_RUNS, Q1_WARMUP = 60, 5

# ---------------------------------------------------------------- targets

TARGET_SIZES = (10, 100)      # the sizes (MB) at which the first run's peak RSS counts
SECOND_RSS_EXTRA_MB = 4       # peak RSS of a second run: at most the file size plus this
FIRST_RSS_X = 1.5             # peak RSS of a first run: at most this times the file size
SHAPE_TIME_X = 3              # every shape: time per MB at most this times the mixed file's
SHAPE_RSS_X = 3               # every shape: (peak RSS - a tiny run's) at most this times the size
# A whole run with tiny files, setupVT / /bin/true: no slower than this
# figure, taken from bench/RESULTS.md on that date.
TINY_RUN_REFERENCE, TINY_RUN_REFERENCE_DATE = 1.92, "2026-12-16"

# ---------------------------------------------------------------- inputs


WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi "
         "omicron pi rho sigma tau upsilon phi chi psi omega red green blue cyan "
         "magenta yellow black white left right top bottom width height font size "
         "recent project form unit module package editor debug option window").split()


def gen_settings(path, target, seed):
    """An INI file of about `target` bytes: a comment block, then many
    sections of key lines (some with blanks around "="), comments (";" and
    "#") and blank lines, each line ended by CR LF or LF at random; one
    [Options] section with a ResbindLocation key stands in the middle. Names
    and values keep to what git config and configparser also accept."""
    rng = random.Random(seed)
    rand, choice, randint = rng.random, rng.choice, rng.randint
    out = []
    size = 0

    def emit(line):
        nonlocal size
        line += "\r\n" if rand() < 0.5 else "\n"
        out.append(line)
        size += len(line)

    emit("; Vorlanta settings, generated for the benchmark")
    emit("; seed %d, about %d bytes" % (seed, target))
    emit("")
    options_done = False
    section = 0
    while size < target:
        if not options_done and size >= target // 2:
            options_done = True
            emit("[Options]")
            emit("; where the Kylix resource binder lives")
            emit("ResbindLocation = /usr/local/kylix3/bin/resbind")
            emit("Recent=/home/user/projects/a.dpr")
            emit("")
            continue
        section += 1
        emit("[Section%06d]" % section)
        for k in range(randint(4, 40)):
            r = rand()
            if r < 0.70:
                kind = rand()
                if kind < 0.4:
                    value = " ".join(choice(WORDS) for _ in range(randint(1, 5)))
                elif kind < 0.7:
                    value = "/usr/share/vorlanta/%s/%s.%s" % (
                        choice(WORDS), choice(WORDS), choice(("pas", "dfm", "res", "txt")))
                else:
                    value = str(randint(0, 1 << 20))
                sep = "=" if rand() < 0.6 else " = "
                emit("%s%d%s%s" % (choice(WORDS).capitalize(), k, sep, value))
            elif r < 0.80:
                emit("; " + " ".join(choice(WORDS) for _ in range(randint(2, 8))))
            elif r < 0.85:
                emit("# " + " ".join(choice(WORDS) for _ in range(randint(2, 8))))
            else:
                emit("")
    with open(path, "wb") as f:
        f.write("".join(out).encode("ascii"))


# The worst shapes of question 4: name, file-name part, generator.
SHAPES = [
    ("many empty sections", "empty-sections"),
    ("many one-character lines", "one-char-lines"),
    ("very long lines", "long-lines"),
    ("no line end at all", "no-line-end"),
]


def gen_shape(path, kind, target):
    """About `target` bytes of one shape: "[]" lines; "[S]" and then lines of
    one character; "[S]" and then key lines of 1 MB each; one header line of
    `target` bytes without any line end."""
    if kind == "empty-sections":
        data = b"[]\n" * (target // 3)
    elif kind == "one-char-lines":
        data = b"[S]\n" + b"a\n" * ((target - 4) // 2)
    elif kind == "long-lines":
        line = b"k=" + b"v" * (MB - 4) + b"\r\n"
        data = b"[S]\n" + line * (target // MB)
    else:
        data = b"[" + b"x" * (target - 2) + b"]"
    with open(path, "wb") as f:
        f.write(data)


def gen_answer(path, target, seed):
    """One line of `target` bytes (its LF included): a path under a directory
    that does not exist, made of random lower-case segments."""
    rng = random.Random(seed)
    block = []
    n = 0
    while n < 1 << 16:
        seg = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12)))
        block.append(seg + "/")
        n += len(seg) + 1
    block = "".join(block).encode("ascii")
    head = b"/nonexistent-kylix3/"
    body_len = target - len(head) - 1
    body = (block * (body_len // len(block) + 1))[:body_len]
    if body.endswith(b"/"):
        body = body[:-1] + b"x"
    with open(path, "wb") as f:
        f.write(head + body + b"\n")


SMALL_SETTINGS = (
    "; last saved by hand\r\n"
    "\r\n"
    "[General]\r\n"
    "Language = de\r\n"
    "[ Options ]\r\n"
    "ResbindLocation = /usr/local/kylix3/bin/resbind\r\n"
    "Recent=/home/user/a.txt\r\n"
)


def make_inputs(inputs, sizes):
    """Generate the inputs that are not there from an earlier run of this
    same generator (the stamp holds a digest of the generators' source and
    their word list; when it differs, every input is made anew). Each file is
    written under a temporary name first, so that an interrupted run leaves
    none half made."""
    os.makedirs(inputs, exist_ok=True)
    source = "".join(inspect.getsource(g) for g in (gen_settings, gen_shape, gen_answer))
    digest = hashlib.sha256((source + repr((WORDS, SHAPES, MB))).encode()).hexdigest()
    stamp = os.path.join(inputs, "stamp")
    try:
        with open(stamp) as f:
            fresh = f.read().strip() == digest
    except OSError:
        fresh = False
    if not fresh:
        shutil.rmtree(inputs)
        os.makedirs(inputs)
        with open(stamp, "w") as f:
            f.write(digest + "\n")
    files = {}
    makers = []
    for s in sizes:
        files[("settings", s)] = os.path.join(inputs, "settings-%dMB.ini" % s)
        makers.append((files[("settings", s)], gen_settings, (s * MB, 1000 + s)))
        files[("answer", s)] = os.path.join(inputs, "answer-%dMB.txt" % s)
        makers.append((files[("answer", s)], gen_answer, (s * MB, 2000 + s)))
        if s >= 10:
            for _, kind in SHAPES:
                files[(kind, s)] = os.path.join(inputs, "%s-%dMB.ini" % (kind, s))
                makers.append((files[(kind, s)], gen_shape, (kind, s * MB)))
    for path, gen, args in makers:
        if not os.path.exists(path):
            print("bench: generating %s" % os.path.basename(path), flush=True)
            gen(path + ".part", *args)
            os.rename(path + ".part", path)
    small = os.path.join(inputs, "settings-small.ini")
    with open(small, "wb") as f:
        f.write(SMALL_SETTINGS.encode("ascii"))
    files[("settings", "small")] = small
    return files


# ---------------------------------------------------------------- running


class Cmd:
    """A command to measure: its argv, where its standard input comes from
    (nothing, a file, or a pipe fed by cat from a file), and the same as one
    shell command for hyperfine."""

    def __init__(self, name, argv, stdin_file=None, pipe_from=None):
        self.name = name
        self.argv = argv
        self.stdin_file = stdin_file
        self.pipe_from = pipe_from

    def shell(self):
        s = shlex.join(self.argv)
        if self.stdin_file:
            s += " < " + shlex.quote(self.stdin_file)
        if self.pipe_from:
            s = "cat %s | %s" % (shlex.quote(self.pipe_from), s)
        return s


class Bench:
    def __init__(self, gnu_time, jsondir, max_runs=None):
        self.gnu_time = gnu_time
        self.jsondir = jsondir
        self.max_runs = max_runs
        self.n = 0

    def plan(self, runs, warmup):
        """The timed and warm-up runs of a command: those asked for, at most
        BENCH_RUNS of each where that is set."""
        if self.max_runs is None:
            return runs, warmup
        return min(runs, self.max_runs), min(warmup, self.max_runs)

    def hyperfine(self, cmds, cwd, runs, warmup, prepare=None, ignore_failure=False):
        """Median time in seconds and exit codes of each command, from one
        hyperfine call. `prepare` is one shell command run before every run
        (warm-up runs too) of every command, or a list of one per command."""
        self.n += 1
        jf = os.path.join(self.jsondir, "hyperfine-%02d.json" % self.n)
        args = ["hyperfine", "--style", "basic", "--time-unit", "millisecond",
                "--runs", str(runs), "--warmup", str(warmup), "--export-json", jf]
        if isinstance(prepare, list):
            check(len(prepare) == len(cmds), "one preparation for each command")
            for p in prepare:
                args += ["--prepare", p]
        elif prepare:
            args += ["--prepare", prepare]
        if ignore_failure:
            args += ["--ignore-failure"]
        for c in cmds:
            args += ["--command-name", c.name, c.shell()]
        print("\n$ " + shlex.join(args), flush=True)
        subprocess.run(args, cwd=cwd, check=True)
        with open(jf) as f:
            results = json.load(f)["results"]
        return {c.name: (r["median"], r["exit_codes"]) for c, r in zip(cmds, results)}

    def peak_kb(self, cmd, cwd, prepare=None, stdout_path=os.devnull):
        """GNU time's maximum resident set size (KB) of one run of the command
        itself (not of the shell or of cat), after the same preparation."""
        if prepare:
            subprocess.run(prepare, shell=True, cwd=cwd, check=True)
        with tempfile.NamedTemporaryFile(dir=self.jsondir, suffix=".time") as tf:
            argv = [self.gnu_time, "-f", "%M", "-o", tf.name] + cmd.argv
            with open(stdout_path, "wb") as out:
                if cmd.pipe_from:
                    feeder = subprocess.Popen(["cat", cmd.pipe_from], stdout=subprocess.PIPE)
                    subprocess.run(argv, cwd=cwd, stdin=feeder.stdout, stdout=out)
                    feeder.stdout.close()
                    feeder.wait()
                elif cmd.stdin_file:
                    with open(cmd.stdin_file, "rb") as inp:
                        subprocess.run(argv, cwd=cwd, stdin=inp, stdout=out)
                else:
                    subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out)
            with open(tf.name) as f:
                lines = f.read().split()
        return int(lines[-1])

    def address_space(self, cmd, cwd, prepare, most):
        """The smallest RLIMIT_AS (bytes, to 64 KiB) under which one run of
        the command exits 0, found by bisection below `most`; None when it
        fails even under `most`."""
        def works(limit):
            subprocess.run(prepare, shell=True, cwd=cwd, check=True)
            with open(cmd.stdin_file, "rb") as inp:
                p = subprocess.run(cmd.argv, cwd=cwd, stdin=inp, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            return p.returncode == 0
        if not works(most):
            return None
        lo, hi = 0, most
        while hi - lo > 64 * 1024:
            mid = (lo + hi) // 2
            if works(mid):
                hi = mid
            else:
                lo = mid
        return hi


def check(cond, what):
    if not cond:
        sys.exit("bench: check failed: " + what)


def section_of(path, section):
    """The key lines of the last section of that name in an INI file, as
    (key, value) pairs with blanks around '=' removed."""
    found, lines = [], None
    with open(path, "rb") as f:
        for raw in f.read().decode("ascii", "replace").splitlines():
            t = raw.strip()
            if t.startswith("[") and t.endswith("]"):
                lines = None
                if t[1:-1].strip() == section:
                    found = lines = []
            elif lines is not None and "=" in t:
                k, v = t.split("=", 1)
                lines.append((k.strip(), v.strip()))
    return found


# ---------------------------------------------------------------- formatting


def fmt_ms(sec):
    ms = sec * 1000
    return "%.3g" % ms if ms < 100 else "%.0f" % ms


def fmt_x(x):
    return "%.2f" % x if x < 10 else "%.1f" % x if x < 100 else "%.0f" % x


def versus(ours, theirs):
    """How setupVT stands against a peer: 'n x faster' or 'n x slower'."""
    if ours <= 0 or theirs <= 0:
        return "n/a"
    if ours <= theirs:
        return "%sx faster" % fmt_x(theirs / ours)
    return "%sx slower" % fmt_x(ours / theirs)


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def verdict(ok):
    return "met" if ok else "MISSED"


class Targets:
    """The targets and the figures measured against them. Each target is one
    line of the summary, in the order declared; it is met when every figure
    under it is."""

    def __init__(self):
        self.order = []
        self.lines = {}  # title -> (goal, higher_is_better, [(where, value, text, ok)])

    def declare(self, title, goal, higher_is_better=False):
        self.order.append(title)
        self.lines[title] = (goal, higher_is_better, [])
        return title

    def add(self, title, where, value, text, ok):
        """Record one figure of a declared target; returns its verdict for
        the table beside the figure."""
        self.lines[title][2].append((where, value, text, ok))
        return verdict(ok)

    def summary(self):
        rows = []
        for title in self.order:
            goal, higher, figs = self.lines[title]
            if not figs:
                rows.append([title, goal, "not measured (sizes left out)", "-"])
                continue
            worst = (min if higher else max)(figs, key=lambda f: f[1])
            text = worst[2] + (" (%s)" % worst[0] if worst[0] else "")
            if len(figs) > 1:
                text = "worst %s; %d of %d met" % (text, sum(f[3] for f in figs), len(figs))
            rows.append([title, goal, text, verdict(all(f[3] for f in figs))])
        return table(["Target", "Goal", "Measured", "Result"], rows)


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def in_normal_form(path, value):
    """What the bench can tell of the normal form by looking: no CR, the last
    line ended by LF, no ';' comment left, and Options/ResbindLocation set to
    `value`. (That a further run leaves the bytes as they are is checked by
    running it.)"""
    with open(path, "rb") as f:
        data = f.read()
    return (b"\r" not in data and data.endswith(b"\n") and not data.startswith(b";")
            and b"\n;" not in data and ("ResbindLocation", value) in section_of(path, "Options"))


def run_ok(cmd, cwd):
    """One untimed run of a command that reads its answer from a file."""
    with open(cmd.stdin_file, "rb") as inp:
        p = subprocess.run(cmd.argv, cwd=cwd, stdin=inp, stdout=subprocess.DEVNULL)
    check(p.returncode == 0, "%s exits 0 in %s" % (shlex.join(cmd.argv), os.path.basename(cwd)))


def fs_type(path):
    """The type of the filesystem that holds `path`, as df names it (ext4,
    xfs, tmpfs ...), else as stat -f does."""
    for argv in (["df", "--output=fstype", path], ["stat", "-f", "-c", "%T", path]):
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout.split()
        except OSError:
            continue
        if out:
            return out[-1]
    return "?"


# ---------------------------------------------------------------- main


def shown_path(path):
    """A binary's path as the report names it: relative to the project when
    it lies inside, else its file name alone (the report is committed; it
    names no directory of the machine it ran on)."""
    project = os.path.dirname(BENCH_DIR)
    if os.path.commonpath([project, path]) == project:
        return os.path.relpath(path, project)
    return os.path.basename(path) + " (outside the project)"


def tool_version(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True)
        return (p.stdout or p.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--time", default="/usr/bin/time")
    ap.add_argument("--baseline", default=None,
                    help="another setupVT binary, measured beside this one in every call that times setupVT")
    ap.add_argument("--out", default=os.environ.get("BENCH_OUT") or os.path.join(BENCH_DIR, "RESULTS.md"),
                    help="where the report goes (default $BENCH_OUT, else bench/RESULTS.md)")
    a = ap.parse_args()
    started = time.monotonic()
    load0 = os.getloadavg()[0]

    sizes = [int(s) for s in os.environ.get("BENCH_SIZES", "1 10 100").split()]
    max_runs = int(os.environ["BENCH_RUNS"]) if os.environ.get("BENCH_RUNS") else None
    check(max_runs is None or max_runs >= 1, "BENCH_RUNS is at least 1")
    out_path = os.path.abspath(a.out)
    build = os.path.abspath(a.build)
    binary = os.path.join(build, "setupVT")
    baseline = os.path.abspath(a.baseline) if a.baseline else None
    work = os.path.join(build, "bench")
    python = a.python
    crudini = shutil.which("crudini")
    git = shutil.which("git")
    check(os.access(binary, os.X_OK), binary + " is executable")
    if baseline:
        check(os.path.isfile(baseline) and os.access(baseline, os.X_OK), baseline + " is an executable file")

    os.makedirs(work, exist_ok=True)
    jsondir = os.path.join(work, "json")
    shutil.rmtree(jsondir, ignore_errors=True)
    os.makedirs(jsondir)
    files = make_inputs(os.path.join(work, "inputs"), sizes)

    # Two Kylix 3 installations that pass the checks, whose paths differ in
    # length, their answers, and a home whose Desktop takes the desktop entry.
    def kylix_at(name):
        k = os.path.join(work, name) + "/"
        os.makedirs(k + "bin", exist_ok=True)
        for n in ("resbind", "libborqt-6.9-qt2.3.so"):
            open(k + "bin/" + n, "ab").close()
        answer = os.path.join(work, "inputs", "answer-%s.txt" % name)
        with open(answer, "wb") as f:
            f.write(k.encode() + b"\n")
        return k + "bin/resbind", answer
    resbind, answer_ok = kylix_at("kylix3")
    resbind_b, answer_b = kylix_at("kylix3-second-install")
    check(len(resbind) != len(resbind_b), "the two Kylix paths differ in length")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "Desktop"), exist_ok=True)
    os.environ["HOME"] = home

    def rundir(name):
        """A directory holding a copy of setupVT (so that its Vorlanta.ini
        lies there), of the baseline where there is one (so that it finds
        the same Vorlanta.ini) and of the user's script."""
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        shutil.copy2(binary, os.path.join(d, "setupVT"))
        if baseline:
            shutil.copy2(baseline, os.path.join(d, BASELINE_COPY))
        elif os.path.exists(os.path.join(d, BASELINE_COPY)):
            os.unlink(os.path.join(d, BASELINE_COPY))  # a bench with a baseline ran here before
        shutil.copy2(os.path.join(BENCH_DIR, "setup_vt.sh"), os.path.join(d, "setup_vt.sh"))
        os.chmod(os.path.join(d, "setup_vt.sh"), 0o755)
        return d

    def programs(d, **io):
        """The commands that run setupVT in the directory `d`, and the
        baseline beside it where there is one, each with the same standard
        input (`io` as Cmd takes it); setupVT first."""
        cmds = [Cmd("setupVT", [os.path.join(d, "setupVT")], **io)]
        if baseline:
            cmds.append(Cmd(BASELINE, [os.path.join(d, BASELINE_COPY)], **io))
        return cmds

    # setupVT against the baseline, figure by figure: the rows of the summary.
    vs_baseline = []

    def against_baseline(question, where, res, kb):
        """Records the baseline's figures beside setupVT's (medians in `res`,
        peak RSS in KB in `kb`, each by command name); where there is no
        baseline, nothing."""
        if not baseline:
            return
        t, t_b = res["setupVT"][0], res[BASELINE][0]
        vs_baseline.append([question, where, fmt_ms(t), fmt_ms(t_b), fmt_x(t / t_b),
                            "%.1f" % (kb["setupVT"] / 1024), "%.1f" % (kb[BASELINE] / 1024),
                            fmt_x(kb["setupVT"] / kb[BASELINE])])

    def cp_cmd(d):
        """cp of the settings file to a new name in the same directory; its
        preparation removes the copy of the run before."""
        ini, copy = os.path.join(d, "Vorlanta.ini"), os.path.join(d, "Vorlanta.ini.copy")
        return (Cmd("cp", ["cp", "--reflink=never", ini, copy]),
                "rm -f %s && sync" % shlex.quote(copy))

    bench = Bench(a.time, jsondir, max_runs)
    ncores = os.cpu_count()
    fstype = fs_type(work)
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    targets = Targets()
    at = " at %s MB" % " and ".join(str(s) for s in TARGET_SIZES)
    T_SECOND_RSS = targets.declare("Peak RSS of a second run",
                                   "at most the file size + %d MB" % SECOND_RSS_EXTRA_MB)
    T_FIRST_RSS = targets.declare("Peak RSS of a first run",
                                  "at most %s times the file size%s" % (fmt_x(FIRST_RSS_X), at))
    T_SHAPE_TIME = targets.declare("Every shape: time per MB against the mixed file's",
                                   "at most %s times" % fmt_x(SHAPE_TIME_X))
    T_SHAPE_RSS = targets.declare("Every shape: peak RSS beyond a tiny run's",
                                  "at most %s times the file size" % fmt_x(SHAPE_RSS_X))
    goal_true = "at most %s (the figure of %s)" % (fmt_x(TINY_RUN_REFERENCE), TINY_RUN_REFERENCE_DATE)
    T_TINY = targets.declare("Whole run with tiny files, against /bin/true", "setupVT / true " + goal_true)
    T_SCRIPT = targets.declare("Whole run against the bash script with crudini",
                               "script / setupVT at least 20", higher_is_better=True)
    T_GROWTH = targets.declare("First run: time per MB at 100 MB against 1 MB", "at most 1.3 times")
    T_GIT = targets.declare("First run against git config -f", "git config / setupVT at least 10 at 10 MB",
                            higher_is_better=True)
    T_CRUDINI = targets.declare("First run against crudini --set", "crudini / setupVT at least 100 at 1 MB",
                                higher_is_better=True)
    T_ANSWER_GROWTH = targets.declare("Answers: time per MB at 100 MB against 1 MB", "at most 1.3 times")
    T_ANSWER_RSS = targets.declare("Answers: peak RSS", "at most 5 times the answer")
    T_SHAPE_AS = targets.declare("Every shape: address space beyond a tiny run's", "at most 3 times the file size")
    md = []

    def goals_table(rows):
        return table(["Figure", "Measured", "Target", "Result"], rows)

    # ------------------------------------------------ 1. a whole run
    d1 = rundir("whole-run")
    ini1 = os.path.join(d1, "Vorlanta.ini")
    prep1 = "cp %s %s && sync" % (shlex.quote(files[("settings", "small")]), shlex.quote(ini1))
    ours1 = programs(d1, stdin_file=answer_ok)
    c_ours = ours1[0]
    c_true = Cmd("/bin/true", ["/bin/true"], stdin_file=answer_ok)
    c_script = Cmd("bash script with crudini", [os.path.join(d1, "setup_vt.sh")], stdin_file=answer_ok)
    q1 = ours1 + [c_true, c_script]
    res = bench.hyperfine(q1, d1, *bench.plan(Q1_RUNS, Q1_WARMUP), prepare=prep1)
    for c in q1:
        check(set(res[c.name][1]) == {0}, "%s exits 0 on every run" % c.name)
    mem = {}
    for c in q1:
        mem[c.name] = bench.peak_kb(c, d1, prepare=prep1)
        if c is not c_true:
            check(("ResbindLocation", resbind) in section_of(ini1, "Options"), "%s set the key" % c.name)
    against_baseline("1. whole run", "tiny files", res, mem)
    t_ours = res["setupVT"][0]
    rows = [[c.name, fmt_ms(res[c.name][0]),
             "-" if c is c_ours else versus(t_ours, res[c.name][0]),
             "%d" % mem[c.name]] for c in q1]
    r_true = t_ours / res["/bin/true"][0]
    r_script = res[c_script.name][0] / t_ours
    v_true = targets.add(T_TINY, "", r_true, fmt_x(r_true), r_true <= TINY_RUN_REFERENCE)
    v_script = targets.add(T_SCRIPT, "", r_script, fmt_x(r_script), r_script >= 20)
    md.append("## 1. A whole successful run, answer from a file\n\n"
              "The answer names a Kylix 3 directory that passes the checks; the settings "
              "file is a small one (8 lines, CR LF), restored before every run of every "
              "command, followed by `sync`. The script is `bench/setup_vt.sh`.\n\n" +
              table(["Command", "Median (ms)", "setupVT vs this", "Peak RSS (KB)"], rows) + "\n\n" +
              goals_table([["setupVT / /bin/true", fmt_x(r_true), goal_true, v_true],
                           ["script / setupVT", fmt_x(r_script), "at least 20", v_script]]))

    # ------------------------------------------------ 2. the first run
    rows = []
    goal_rows = []
    per_mb = {}  # (command, size) -> seconds per MB
    peak_x = {}  # (command, size) -> peak RSS / file size
    medians = {}
    for s in sizes:
        d = rundir("first-run-%dMB" % s)
        ini = os.path.join(d, "Vorlanta.ini")
        master = files[("settings", s)]
        nbytes = os.path.getsize(master)
        with open(master, "rb") as f:
            check(b"\r\n" in f.read(4096), "the %d MB file is not in normal form" % s)
        master_digest = digest_of(master)
        c_cp, prep_cp = cp_cmd(d)
        prep = "cp %s %s && %s" % (shlex.quote(master), shlex.quote(ini), prep_cp)
        cmds = programs(d, stdin_file=answer_ok) + [c_cp]
        peers = [Cmd("git config -f", [git, "config", "-f", ini, "Options.ResbindLocation", resbind])]
        if s <= PYTHON_MAX_MB:
            peers.append(Cmd("python3 configparser", [python, os.path.join(BENCH_DIR, "ini_set.py"),
                                                      ini, "Options", "ResbindLocation", resbind]))
        if s == 1:
            peers.append(Cmd("crudini --set", [crudini, "--set", ini, "Options", "ResbindLocation", resbind]))
        runs, warmup = bench.plan(*RUNS.get(s, (3, 1)))
        res = bench.hyperfine(cmds, d, runs, warmup, prepare=prep)
        for c in peers:
            runs, warmup = bench.plan(*((CRUDINI_RUNS, 0) if c.name.startswith("crudini")
                                        else PEER_RUNS.get(s, (2, 0))))
            res.update(bench.hyperfine([c], d, runs, warmup, prepare=prep))
        cmds += peers
        peak = {}
        for c in cmds:
            check(set(res[c.name][1]) == {0}, "%s exits 0 on every run at %d MB" % (c.name, s))
            kb = peak[c.name] = bench.peak_kb(c, d, prepare=prep)
            if c is c_cp:
                check(digest_of(c.argv[-1]) == master_digest, "cp copied the file at %d MB" % s)
            else:
                check(("ResbindLocation", resbind) in section_of(ini, "Options"),
                      "%s set the key at %d MB" % (c.name, s))
            t = res[c.name][0]
            medians[(c.name, s)] = t
            per_mb[(c.name, s)] = t / (nbytes / MB)
            peak_x[(c.name, s)] = kb * 1024 / nbytes
        against_baseline("2. first run", "%d MB" % s, res, peak)
        t_ours = res["setupVT"][0]
        for c in cmds:
            t = res[c.name][0]
            rows.append(["%d MB" % s, c.name, fmt_ms(t), fmt_ms(per_mb[(c.name, s)]),
                         "-" if c.name == "setupVT" else versus(t_ours, t),
                         "%.1f" % (peak_x[(c.name, s)] * nbytes / MB),
                         "%.2f" % peak_x[(c.name, s)]])
        if s in TARGET_SIZES:
            x = peak_x[("setupVT", s)]
            where = "%d MB" % s
            goal_rows.append(["Peak RSS / file size at %s" % where, "%.2f" % x,
                              "at most %s" % fmt_x(FIRST_RSS_X),
                              targets.add(T_FIRST_RSS, where, x, "%.2fx the file" % x, x <= FIRST_RSS_X)])
    growth = []
    if 1 in sizes and 100 in sizes:
        for name in ("setupVT", BASELINE, "cp", "git config -f", "python3 configparser"):
            if (name, 100) in per_mb:
                growth.append("%s %s" % (name, fmt_x(per_mb[(name, 100)] / per_mb[(name, 1)])))
        g = per_mb[("setupVT", 100)] / per_mb[("setupVT", 1)]
        goal_rows.append(["setupVT: time per MB at 100 MB over that at 1 MB", fmt_x(g), "at most 1.3",
                          targets.add(T_GROWTH, "", g, fmt_x(g), g <= 1.3)])
    if 10 in sizes:
        r = medians[("git config -f", 10)] / medians[("setupVT", 10)]
        goal_rows.append(["git config / setupVT at 10 MB", fmt_x(r), "at least 10",
                          targets.add(T_GIT, "10 MB", r, fmt_x(r), r >= 10)])
    if 1 in sizes:
        r = medians[("crudini --set", 1)] / medians[("setupVT", 1)]
        goal_rows.append(["crudini / setupVT at 1 MB", fmt_x(r), "at least 100",
                          targets.add(T_CRUDINI, "1 MB", r, fmt_x(r), r >= 100)])
    md.append("## 2. The first run on large settings files\n\n"
              "Whole runs of setupVT (answer from a file) on a Vorlanta.ini of each size that is "
              "not in normal form: many sections of key lines, `;` and `#` comments and blank "
              "lines, CR LF and LF ends mixed, one [Options] section with ResbindLocation in the "
              "middle. Every command works on the original file, put back by the same `cp` and "
              "`sync` before each run; each peer sets the same key to the same value, `cp "
              "--reflink=never` copies the file to a new name in the same directory (the copy of "
              "the run before removed first; GNU cp hands the copy to the kernel with "
              "copy_file_range where it can). setupVT and cp are measured in one hyperfine call "
              "(the baseline too, where there is one); each other peer in a call of its own right "
              "after, with fewer runs (%d at 10 MB, %d at 100 MB); python configparser up to %d MB "
              "only, crudini at 1 MB only.\n\n" % (
                  bench.plan(*PEER_RUNS[10])[0], bench.plan(*PEER_RUNS[100])[0], PYTHON_MAX_MB) +
              table(["Size", "Command", "Median (ms)", "ms per MB", "setupVT vs this",
                     "Peak RSS (MB)", "Peak RSS / file size"], rows) +
              ("\n\nTime per MB at 100 MB over time per MB at 1 MB: " + ", ".join(growth) + "."
               if growth else "") +
              ("\n\nTargets of setupVT:\n\n" + goals_table(goal_rows) if goal_rows else ""))

    # ------------------------------------------------ 3. second runs
    rows = []
    for s in sizes:
        d = rundir("second-run-%dMB" % s)
        ini = os.path.join(d, "Vorlanta.ini")
        c_cp, prep_cp = cp_cmd(d)
        same_cmds = programs(d, stdin_file=answer_ok)
        other_cmds = programs(d, stdin_file=answer_b)
        c_same, c_other = same_cmds[0], other_cmds[0]
        # The normal form with either answer, each made by a run of setupVT;
        # a further run with the same answer leaves it as it is, and the
        # other answer and back again gives the same bytes.
        shutil.copyfile(files[("settings", s)], ini)
        run_ok(c_same, d)
        check(in_normal_form(ini, resbind), "the first run wrote the normal form at %d MB" % s)
        form_a, size_a = digest_of(ini), os.path.getsize(ini)
        run_ok(c_same, d)
        check(digest_of(ini) == form_a, "a second run with the same answer keeps the bytes at %d MB" % s)
        run_ok(c_other, d)
        check(in_normal_form(ini, resbind_b), "the other answer is in the normal form at %d MB" % s)
        form_b, size_b = digest_of(ini), os.path.getsize(ini)
        check(size_b == size_a + len(resbind_b) - len(resbind),
              "only the value changed with the other answer at %d MB" % s)
        run_ok(c_same, d)
        check(digest_of(ini) == form_a, "the first answer again gives the same bytes at %d MB" % s)
        # The baseline must write the same bytes, or its runs would change
        # what the runs after them find.
        for c_b_other, c_b_same in zip(other_cmds[1:], same_cmds[1:]):
            run_ok(c_b_other, d)
            check(digest_of(ini) == form_b, "the baseline writes setupVT's normal form (other answer) at %d MB" % s)
            run_ok(c_b_same, d)
            check(digest_of(ini) == form_a, "the baseline writes setupVT's normal form (same answer) at %d MB" % s)
        runs, warmup = bench.plan(*SECOND_RUNS.get(s, (5, 1)))

        # Same answer: the file stays in that normal form all along.
        check(digest_of(ini) == form_a, "the file is in normal form with the same value at %d MB" % s)
        res = bench.hyperfine(same_cmds + [c_cp], d, runs, warmup, prepare=["sync"] * len(same_cmds) + [prep_cp])
        for c in same_cmds + [c_cp]:
            check(set(res[c.name][1]) == {0}, "%s exits 0 on every run at %d MB" % (c.name, s))
        kb_same = {}
        for c in same_cmds:
            kb_same[c.name] = bench.peak_kb(c, d, prepare="sync")
            check(digest_of(ini) == form_a, "the file kept its normal form and value (%s) at %d MB" % (c.name, s))
        same = (res, kb_same, size_a)

        # Changed answer: before every run (warm-up runs too) the answer file
        # gets the answer that the settings file does not hold, told by its
        # size, and the size is logged; sizes that alternate in the log show
        # that each run changed the value (the baseline's runs, which follow
        # setupVT's, too).
        answer_cur = os.path.join(d, "answer.txt")
        log = os.path.join(d, "next-answer.log")
        script = os.path.join(d, "next-answer.sh")
        with open(script, "w") as f:
            f.write("size=$(stat -c %%s %s) || exit 1\n"
                    "case $size in\n"
                    "%d) cp %s %s && echo \"$size B\" >> %s ;;\n"
                    "%d) cp %s %s && echo \"$size A\" >> %s ;;\n"
                    "*) echo \"$size ?\" >> %s; exit 1 ;;\n"
                    "esac && sync\n" % (
                        shlex.quote(ini),
                        size_a, shlex.quote(answer_b), shlex.quote(answer_cur), shlex.quote(log),
                        size_b, shlex.quote(answer_ok), shlex.quote(answer_cur), shlex.quote(log),
                        shlex.quote(log)))
        open(log, "w").close()
        prep_next = "sh " + shlex.quote(script)
        changed_cmds = programs(d, stdin_file=answer_cur)

        def check_alternated(n_runs):
            with open(log) as f:
                entries = [line.split() for line in f]
            check(len(entries) == n_runs, "the answer was switched before each of %d runs at %d MB (log: %d)"
                  % (n_runs, s, len(entries)))
            check(entries[0] == [str(size_a), "B"] and
                  all(e[0] != f[0] and e[1] != f[1] for e, f in zip(entries, entries[1:])),
                  "every run changed the value at %d MB" % s)
            check(digest_of(ini) == (form_b if entries[-1][1] == "B" else form_a),
                  "the last run wrote the normal form with its answer at %d MB" % s)

        res = bench.hyperfine(changed_cmds + [c_cp], d, runs, warmup,
                              prepare=[prep_next] * len(changed_cmds) + [prep_cp])
        for c in changed_cmds + [c_cp]:
            check(set(res[c.name][1]) == {0}, "%s exits 0 on every run at %d MB" % (c.name, s))
        n_runs = len(changed_cmds) * (runs + warmup)
        check_alternated(n_runs)
        kb_changed = {}
        for c in changed_cmds:
            kb_changed[c.name] = bench.peak_kb(c, d, prepare=prep_next)
            n_runs += 1
            check_alternated(n_runs)
        changed = (res, kb_changed, max(size_a, size_b))

        for run, (res, kb, fsize) in (("same answer", same), ("changed answer", changed)):
            t, t_cp = res["setupVT"][0], res["cp"][0]
            extra = (kb["setupVT"] * 1024 - fsize) / MB
            where = "%d MB, %s" % (s, run)
            v_rss = targets.add(T_SECOND_RSS, where, extra, "file + %.1f MB" % extra,
                                extra <= SECOND_RSS_EXTRA_MB)
            against_baseline("3. second run, " + run, "%d MB" % s, res, kb)
            row = ["%d MB" % s, "%.1f" % (fsize / MB), run, fmt_ms(t), fmt_ms(t_cp), fmt_x(t / t_cp)]
            if baseline:
                row += [fmt_ms(res[BASELINE][0]), fmt_x(t / res[BASELINE][0])]
            row.append("%.1f" % (kb["setupVT"] / 1024))
            if baseline:
                row.append("%.1f" % (kb[BASELINE] / 1024))
            rows.append(row + ["%+.1f" % extra, "at most +%d" % SECOND_RSS_EXTRA_MB, v_rss])
    head = ["Size", "Normal form (MB)", "Answer", "setupVT (ms)", "cp (ms)", "setupVT / cp"]
    if baseline:
        head += ["baseline (ms)", "setupVT / baseline"]
    head.append("Peak RSS (MB)")
    if baseline:
        head.append("baseline peak RSS (MB)")
    head += ["Peak RSS - file (MB)", "Target", "Result"]
    md.append("## 3. Second runs on large settings files\n\n"
              "Whole runs of setupVT (answer from a file) on the files of question 2 once they "
              "are in normal form (made by a run of setupVT, which makes them smaller), against `cp --reflink=never` of the "
              "same file to a new name in the same directory (the copy of the run before "
              "removed first); the commands of a row measured in one hyperfine call, `sync` "
              "before every run. *Same answer*: the file holds the normal form with the value "
              "the answer gives, checked before and after the timed runs, so the run has "
              "nothing to change. *Changed answer*: before every run the answer switches "
              "between two Kylix directories whose paths differ in length by %d bytes, so every "
              "run changes the value and the length of the file (from [Options], about the "
              "middle of the file, to its end); a log of the file's size before each run shows "
              "that it alternated. \"Peak RSS - file\" is setupVT's peak resident set size less the "
              "size of the settings file.\n\n" % abs(len(resbind_b) - len(resbind)) +
              table(head, rows))

    # ------------------------------------------------ 4. long answers on a pipe
    d3 = rundir("answers")
    ini3 = os.path.join(d3, "Vorlanta.ini")
    shutil.copyfile(files[("settings", "small")], ini3)
    rows = []
    a_per_mb = {}
    a_peak_x = {}
    for s in sizes:
        ans = files[("answer", s)]
        nbytes = os.path.getsize(ans)
        ours = programs(d3, pipe_from=ans)
        cmds = ours + [Cmd("head -n 1", ["head", "-n", "1"], pipe_from=ans)]
        runs, warmup = RUNS.get(s, (3, 1))
        res = bench.hyperfine(cmds, d3, *bench.plan(max(runs, 5), warmup), ignore_failure=True)
        for c in ours:
            check(set(res[c.name][1]) == {1}, "%s exits 1 on every run at %d MB" % (c.name, s))
        check(set(res["head -n 1"][1]) == {0}, "head exits 0 on every run at %d MB" % s)
        t_ours = res["setupVT"][0]
        peak = {}
        for c in cmds:
            outp = os.path.join(jsondir, "stdout")
            kb = peak[c.name] = bench.peak_kb(c, d3, stdout_path=outp)
            if c in ours:
                with open(outp, "rb") as f:
                    f.seek(-40, os.SEEK_END)
                    tail = f.read()
                check(os.path.getsize(outp) > nbytes and tail.endswith(b"/ does not exist!\n"),
                      "%s wrote the whole failure line at %d MB" % (c.name, s))
            os.unlink(outp)
            t = res[c.name][0]
            a_per_mb[(c.name, s)] = t / (nbytes / MB)
            a_peak_x[(c.name, s)] = kb * 1024 / nbytes
            rows.append(["%d MB" % s, c.name, fmt_ms(t), fmt_ms(a_per_mb[(c.name, s)]),
                         "-" if c.name == "setupVT" else versus(t_ours, t),
                         "%.1f" % (kb / 1024), "%.2f" % a_peak_x[(c.name, s)]])
        against_baseline("4. answer on a pipe", "%d MB" % s, res, peak)
    growth = []
    if 1 in sizes and 100 in sizes:
        for name in ("setupVT", BASELINE, "head -n 1") if baseline else ("setupVT", "head -n 1"):
            growth.append("%s %s" % (name, fmt_x(a_per_mb[(name, 100)] / a_per_mb[(name, 1)])))
    goal_rows = []
    if 1 in sizes and 100 in sizes:
        g = a_per_mb[("setupVT", 100)] / a_per_mb[("setupVT", 1)]
        goal_rows.append(["Time per MB at 100 MB over that at 1 MB", fmt_x(g), "at most 1.3",
                          targets.add(T_ANSWER_GROWTH, "", g, fmt_x(g), g <= 1.3)])
    for s in sizes:
        x = a_peak_x[("setupVT", s)]
        goal_rows.append(["Peak RSS / answer size at %d MB" % s, "%.2f" % x, "at most 5",
                          targets.add(T_ANSWER_RSS, "%d MB" % s, x, "%.2fx the answer" % x, x <= 5)])
    md.append("## 4. Long answers on a pipe\n\n"
              "`cat ANSWER | setupVT`: one line of each size naming a directory that does not "
              "exist, so the whole line is read, becomes the Kylix directory and comes back in "
              "the failure line \"Directory ... does not exist!\" (exit status 1); standard "
              "output goes to /dev/null. The peer `cat ANSWER | head -n 1` reads the same line "
              "from the same pipe and writes it out. Peak memory is that of setupVT or head "
              "alone, not of cat.\n\n" +
              table(["Size", "Command", "Median (ms)", "ms per MB", "setupVT vs this",
                     "Peak RSS (MB)", "Peak RSS / answer size"], rows) +
              ("\n\nTime per MB at 100 MB over time per MB at 1 MB: " + ", ".join(growth) + "."
               if growth else "") +
              "\n\nTargets of setupVT:\n\n" + goals_table(goal_rows))

    # ------------------------------------------------ 5. the worst shapes
    big = [s for s in sizes if s >= 10]
    if big:
        tiny_kb = mem["setupVT"]
        tiny_as = bench.address_space(c_ours, d1, prep1, 1 << 30)
        check(tiny_as is not None, "a tiny run works under 1 GiB of address space")
        rows = []
        for s in big:
            d = rundir("shapes-%dMB" % s)
            ini = os.path.join(d, "Vorlanta.ini")
            mixed_per_mb = None
            for name, kind in [("mixed (question 2)", "settings")] + SHAPES:
                master = files[(kind, s)]
                nbytes = os.path.getsize(master)
                prep = "cp %s %s && sync" % (shlex.quote(master), shlex.quote(ini))
                ours = programs(d, stdin_file=answer_ok)
                c = ours[0]
                res = bench.hyperfine(ours, d, *bench.plan(*RUNS.get(s, (3, 1))), prepare=prep)
                peak = {}
                for p in ours:
                    check(set(res[p.name][1]) == {0}, "%s exits 0 on %s at %d MB" % (p.name, name, s))
                    peak[p.name] = bench.peak_kb(p, d, prepare=prep)
                    check(("ResbindLocation", resbind) in section_of(ini, "Options"),
                          "%s set the key on %s at %d MB" % (p.name, name, s))
                against_baseline("5. shape: " + name, "%d MB" % s, res, peak)
                kb = peak["setupVT"]
                space = bench.address_space(c, d, prep, 4 * nbytes + tiny_as)
                per = res["setupVT"][0] / (nbytes / MB)
                if mixed_per_mb is None:
                    mixed_per_mb = per
                rss_x = (kb - tiny_kb) * 1024 / nbytes
                as_x = (space - tiny_as) / nbytes if space is not None else float("inf")
                where = "%s, %d MB" % (name, s)
                v_time = "-"
                if kind != "settings":
                    v_time = targets.add(T_SHAPE_TIME, where,
                                         per / mixed_per_mb, fmt_x(per / mixed_per_mb),
                                         per <= SHAPE_TIME_X * mixed_per_mb)
                v_rss = targets.add(T_SHAPE_RSS, where,
                                    rss_x, "%.2fx the file" % rss_x, rss_x <= SHAPE_RSS_X)
                v_as = targets.add(T_SHAPE_AS, where,
                                   as_x, "%.2fx the file" % as_x, as_x <= 3)
                row = ["%d MB" % s, name, fmt_ms(res["setupVT"][0])]
                if baseline:
                    row += [fmt_ms(res[BASELINE][0]), fmt_x(res["setupVT"][0] / res[BASELINE][0])]
                row += [fmt_ms(per), fmt_x(per / mixed_per_mb), v_time, "%.1f" % (kb / 1024)]
                if baseline:
                    row.append("%.1f" % (peak[BASELINE] / 1024))
                rows.append(row + ["%.2f" % rss_x, v_rss,
                                   "%.1f" % (space / MB) if space is not None else "over %.0f" % (4 * nbytes / MB),
                                   "%.2f" % as_x, v_as])
        head = ["Size", "Content", "Median (ms)"]
        if baseline:
            head += ["baseline (ms)", "setupVT / baseline"]
        head += ["ms per MB", "x mixed", "Result", "Peak RSS (MB)"]
        if baseline:
            head.append("baseline peak RSS (MB)")
        head += ["(RSS - tiny) / size", "Result", "Address space (MB)", "(space - tiny) / size", "Result"]
        md.append("## 5. The first run on the worst shapes of content\n\n"
                  "Whole runs of setupVT, as in question 2, on settings files of one shape each: "
                  "`[]` lines (a section each), `[S]` and then one-character lines, `[S]` and then "
                  "key lines of 1 MB each, one header line without any line end; the mixed file of "
                  "question 2 first, measured again beside them. \"x mixed\" is the time per MB over "
                  "the mixed file's. Peak RSS as in question 2; \"address space\" is the smallest "
                  "RLIMIT_AS (to 64 KiB) under which a run succeeds, found by bisection. Both "
                  "factors count what the run needs beyond a run with the small file of question 1 "
                  "(%d KB resident, %.1f MB of address space), per byte of the file. Targets: "
                  "\"x mixed\" at most %s, \"(RSS - tiny) / size\" at most %s, \"(space - tiny) "
                  "/ size\" at most 3; they and the address space are setupVT's.\n\n" % (
                      tiny_kb, tiny_as / MB, fmt_x(SHAPE_TIME_X), fmt_x(SHAPE_RSS_X)) +
                  table(head, rows))

    # ------------------------------------------------ report
    head = ["# setupVT benchmarks", "",
            "Generated by `make bench` (`bash bench/run.sh`); every run rewrites this file.", "",
            "- Date: %s" % date,
            "- Machine: %d cores (%s), %s %s; load average %.2f at the start, %.2f at the end "
            "(other work on the machine skews the times)" % (
                ncores, cpu, platform.system(), platform.release(), load0, os.getloadavg()[0]),
            "- Tools: %s; GNU time %s; %s; %s; Python %s (configparser); %s" % (
                tool_version(["hyperfine", "--version"]),
                tool_version(["dpkg-query", "-W", "-f", "${Version}", "time"]),
                tool_version([git, "--version"]),
                tool_version(["cp", "--version"]),
                platform.python_version() if python == sys.executable
                else tool_version([python, "--version"]).split()[-1],
                tool_version([crudini, "--version"])),
            "- Filesystem of the bench directory: %s; the bench took %.1f minutes" % (
                fstype, (time.monotonic() - started) / 60),
            "- Times are medians of repeated runs measured with hyperfine (its shell, whose "
            "start-up it subtracts); every figure against cp compares setupVT and `cp "
            "--reflink=never` of the same file measured in the same hyperfine call. Peak memory "
            "is the maximum resident set size that GNU time (`%M`) reports for one further run "
            "of the command itself. MB means 2^20 bytes.",
            "- \"setupVT vs this\" tells how much faster or slower setupVT is than that command "
            "in the same run.", ""]
    # The first lines of the list: which baseline, if any; a quick look.
    if baseline:
        first = ["- Baseline: `%s` (%d bytes, SHA-256 %s...), given as BASELINE. A copy of it "
                 "beside each copy of setupVT (so that it finds the same Vorlanta.ini) runs in "
                 "every hyperfine call that times setupVT, as the command \"baseline\", on the "
                 "same input and after the same preparation before each of its runs; GNU time "
                 "measures its peak memory as setupVT's. The targets are setupVT's alone." % (
                     shown_path(baseline), os.path.getsize(baseline), digest_of(baseline)[:16])]
    else:
        first = ["- Baseline: none (`make bench BASELINE=path/to/setupVT` measures another build "
                 "beside this one)."]
    if max_runs is not None or os.environ.get("BENCH_SIZES"):
        first.append("- A quick look, not the full bench: sizes %s MB, BENCH_RUNS=%s." % (
            " ".join(str(s) for s in sizes) or "none", max_runs if max_runs is not None else "unset"))
    head[4:4] = first
    tgt = ("## Targets\n\n"
           "Goals for these figures (they are not tests): each line gives the goal, the worst "
           "figure measured under it in this run and whether every one met it; the figures "
           "themselves, with their verdicts, stand in the questions below.\n\n" +
           targets.summary())
    sections = [tgt]
    if baseline:
        sections.append(
            "## setupVT against the baseline\n\n"
            "Every figure of setupVT beside the baseline's from the same hyperfine call (median "
            "times) and the peak memory of one further run of each; a ratio below 1 is setupVT "
            "faster or smaller.\n\n" +
            table(["Question", "Input", "setupVT (ms)", "baseline (ms)", "setupVT / baseline",
                   "setupVT peak RSS (MB)", "baseline peak RSS (MB)", "setupVT / baseline"], vs_baseline))
    text = "\n".join(head) + "\n" + "\n\n".join(sections + md) + "\n"
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as f:
        f.write(text)
    print("\n" + text)
    print("bench: tables written to %s" % out_path)


if __name__ == "__main__":
    main()
