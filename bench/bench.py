#!/usr/bin/env python3
"""Benchmarks of setupVT side by side with the tools a user would use instead.

Run through bench/run.sh (what `make bench` runs), which makes sure that
hyperfine, GNU time, crudini and strace are installed. Timing is hyperfine's median of
repeated runs; each figure against cp compares medians of setupVT and of
`cp --reflink=never` of the same file to a new name in the same directory,
both measured in the same hyperfine call. Peak memory is GNU time's maximum
resident set size (%M) of one more run of each command.

Questions, one table each:
  1. a whole successful run with tiny files, answer from a file, against
     /bin/true and a bash script that does the same job with crudini; the
     settings file is in normal form with the value the answer gives, so
     setupVT has nothing to change (no undo journal, no sync);
  2. the first run on settings files of 1, 10 and 100 MB that are not in
     normal form (the original put back before every run), as whole runs,
     against cp, git config -f, a python configparser read-set-write (up to
     10 MB) and crudini --set (1 MB only);
  3. second runs on the same sizes: the file already in normal form, once
     with the same answer as before (nothing to change) and once with the
     answer switching between two Kylix directories whose paths differ in
     length (every run changes the value), against cp and git config -f
     setting the same key on the same file;
  4. answers of 1, 10 and 100 MB on a pipe (a failed directory check), against
     head -n 1 on the same pipe;
  5. the first run on the shapes of content that cost the most per byte
     (many empty sections, many one-character lines, very long lines, no
     line end at all) at 10 and 100 MB, against the mixed file of question 2:
     time per MB, peak RSS and the address space a run needs (the smallest
     RLIMIT_AS, to 64 KiB, under which it succeeds);
  6. real settings files (the 8-line file of question 1 and a generated one
     of 4 KiB) in normal form: a run that changes nothing and a run that
     changes the value, beside the baseline and the build without the undo
     journal, and the time the changing run spends in fsync and fdatasync
     (strace -T over runs of their own).

The targets (the constants under "targets" below) stand next to their
figures, and a summary of all of them heads the report; cp is a peer whose
figures stand beside setupVT's, with no target. Memory targets take the
size of the file before the run ("old") and after it (its normal form with
the value set): a run holds both in memory. Inputs are generated
deterministically (fixed seeds) under BUILD/bench. The tables are printed
and written to bench/RESULTS.md. Sizes are in MB of 2^20 bytes.

Other builds of setupVT, measured beside this one (each optional):
  --baseline PATH (`make bench BASELINE=PATH`): an earlier build, say;
  --no-journal PATH (`make bench NO_JOURNAL=PATH`): a build of the same
      settings step without the undo journal. The target of question 6 on a
      changing run, the journal's cost, needs it (without it the target is
      not measured); the targets against "the baseline" need --baseline.
Each is copied into each bench directory (as setupVT-baseline and
setupVT-nojournal), next to the copy of setupVT, so that it finds the same
Vorlanta.ini beside it (the settings file goes beside the program as it was
started). Every hyperfine call that times setupVT runs them too, as more
commands of the same call ("baseline", "no journal"), on the same input,
after the same preparation before each of their runs; GNU time measures
their peak memory the same way (the address space of question 5 and the
syncs of question 6 are setupVT's alone). The tables show their figures
beside setupVT's, a summary "setupVT / build" follows the targets, and the
report's head names them; the targets are setupVT's.

For a quick look (never to be kept as bench/RESULTS.md):
  BENCH_SIZES="1 10"  the sizes of questions 2 to 5 (default "1 10 100");
                      question 5 takes those of 10 MB or more only;
  BENCH_RUNS=n        at most n timed runs and n warm-up runs of each
                      command in each hyperfine call (and n runs under
                      strace in question 6);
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
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MB = 1 << 20
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
# The other builds of setupVT, in their order in the tables: the option that
# names each, its command name in hyperfine and the tables, and the name of
# its copy beside each copy of setupVT.
OTHER_BUILDS = (("baseline", "baseline", "setupVT-baseline"),
                ("no_journal", "no journal", "setupVT-nojournal"))
BASELINE, NO_JOURNAL = "baseline", "no journal"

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

RSS_EXTRA_MB = 8              # peak RSS and address space of a run: at most old + normal form + this
SHAPE_TIME_X = 3              # every shape: time per MB at most this times the mixed file's
# A whole run with tiny files and nothing to change, setupVT / /bin/true: no
# slower than this figure, taken from bench/RESULTS.md on that date.
TINY_RUN_REFERENCE, TINY_RUN_REFERENCE_DATE = 1.92, "2026-12-16"
SCRIPT_X = 20                 # the bash script with crudini / setupVT: at least this
GIT_X = 10                    # git config / setupVT at 10 MB, first and second runs: at least this
GIT_SIZE = 10
CRUDINI_X = 100               # crudini / setupVT at 1 MB: at least this
REAL_BASELINE_X = 1.10        # real files, nothing to change: setupVT / baseline at most this
JOURNAL_X = 1.10              # real files, a changing run: at most this times the run without
                              # the journal, plus the time the run spends in its syncs
FIRST_BASELINE_X = 3          # the first run at 100 MB: setupVT / baseline at most this
SECOND_MAX_S = 1.0            # the second run at 100 MB, either answer: at most this (seconds)
BIG_SIZE = 100
REAL_SIZE = 4096              # the generated real settings file of question 6 (bytes)
Q6_RUNS, Q6_WARMUP = 40, 5
SYNC_RUNS = 20                # runs under strace, each mode of question 6
SYNC_CALLS = ("fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "msync")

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
    files[("settings", "real")] = os.path.join(inputs, "settings-%dB.ini" % REAL_SIZE)
    makers.append((files[("settings", "real")], gen_settings, (REAL_SIZE, REAL_SIZE)))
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

    def syncs(self, cmd, cwd, prepare, runs):
        """The calls of SYNC_CALLS that `runs` runs of the command make, each
        run after the preparation, under strace -f -T: the count of such calls
        in each run and the median of the time each run spends in them
        (seconds, strace's -T: from the call's entry to its return)."""
        counts, spent = [], []
        trace = os.path.join(self.jsondir, "strace.log")
        for _ in range(runs):
            subprocess.run(prepare, shell=True, cwd=cwd, check=True)
            argv = ["strace", "-f", "-qq", "-T", "-o", trace,
                    "-e", "trace=" + ",".join(SYNC_CALLS)] + cmd.argv
            with open(cmd.stdin_file, "rb") as inp:
                p = subprocess.run(argv, cwd=cwd, stdin=inp, stdout=subprocess.DEVNULL)
            check(p.returncode == 0, "%s exits 0 under strace" % cmd.name)
            n, t = 0, 0.0
            with open(trace) as f:
                for line in f:
                    m = re.match(r"(?:\d+\s+)?(\w+)\(.*<([0-9.]+)>\s*$", line)
                    if m and m.group(1) in SYNC_CALLS:
                        n += 1
                        t += float(m.group(2))
            counts.append(n)
            spent.append(t)
        os.unlink(trace)
        return counts, statistics.median(spent)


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
                rows.append([title, goal, "not measured (sizes or builds left out)", "-"])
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
    ap.add_argument("--no-journal", default=None,
                    help="a build without the undo journal, measured the same way (question 6's journal target)")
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
    # The other builds given: (command name, copy name, absolute path).
    others = [(name, copy, os.path.abspath(getattr(a, opt)))
              for opt, name, copy in OTHER_BUILDS if getattr(a, opt)]
    other_names = [o[0] for o in others]
    baseline = BASELINE in other_names
    work = os.path.join(build, "bench")
    python = a.python
    crudini = shutil.which("crudini")
    git = shutil.which("git")
    check(os.access(binary, os.X_OK), binary + " is executable")
    for _, _, path in others:
        check(os.path.isfile(path) and os.access(path, os.X_OK), path + " is an executable file")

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
        lies there), of each other build given (so that it finds the same
        Vorlanta.ini) and of the user's script."""
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        shutil.copy2(binary, os.path.join(d, "setupVT"))
        given = {copy: path for _, copy, path in others}
        for _, _, copy in OTHER_BUILDS:
            if copy in given:
                shutil.copy2(given[copy], os.path.join(d, copy))
            elif os.path.exists(os.path.join(d, copy)):
                os.unlink(os.path.join(d, copy))  # a bench with that build ran here before
        shutil.copy2(os.path.join(BENCH_DIR, "setup_vt.sh"), os.path.join(d, "setup_vt.sh"))
        os.chmod(os.path.join(d, "setup_vt.sh"), 0o755)
        return d

    def programs(d, **io):
        """The commands that run setupVT in the directory `d`, and each
        other build beside it, each with the same standard input (`io` as
        Cmd takes it); setupVT first."""
        cmds = [Cmd("setupVT", [os.path.join(d, "setupVT")], **io)]
        for name, copy, _ in others:
            cmds.append(Cmd(name, [os.path.join(d, copy)], **io))
        return cmds

    # setupVT against the other builds, figure by figure: the rows of the
    # summary.
    vs_others = []

    def against_baseline(question, where, res, kb):
        """Records the other builds' figures beside setupVT's (medians in
        `res`, peak RSS in KB in `kb`, each by command name); where there is
        no other build, nothing."""
        if not others:
            return
        t = res["setupVT"][0]
        row = [question, where, fmt_ms(t)]
        for n in other_names:
            row += [fmt_ms(res[n][0]), fmt_x(t / res[n][0])]
        row.append("%.1f" % (kb["setupVT"] / 1024))
        for n in other_names:
            row += ["%.1f" % (kb[n] / 1024), fmt_x(kb["setupVT"] / kb[n])]
        vs_others.append(row)

    def other_cols(res, kb=None, ratio=True):
        """The other builds' cells of a table row: each one's median (and
        setupVT / it), or its peak RSS in MB where `kb` is given."""
        row = []
        for n in other_names:
            if kb is not None:
                row.append("%.1f" % (kb[n] / 1024))
            else:
                row.append(fmt_ms(res[n][0]))
                if ratio:
                    row.append(fmt_x(res["setupVT"][0] / res[n][0]))
        return row

    def other_head(rss=False, ratio=True):
        head = []
        for n in other_names:
            if rss:
                head.append("%s peak RSS (MB)" % n)
            else:
                head.append("%s (ms)" % n)
                if ratio:
                    head.append("setupVT / %s" % n)
        return head

    def rss_bound(old, new):
        """The memory a run may take, in bytes: the file's old size, its
        normal form's and RSS_EXTRA_MB."""
        return old + new + RSS_EXTRA_MB * MB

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
    bound = "at most the old size + the normal form's + %d MB" % RSS_EXTRA_MB
    T_FIRST_RSS = targets.declare("Peak RSS of a first run", bound + " (every size)")
    T_SECOND_RSS = targets.declare("Peak RSS of a second run", bound + " (every size, either answer)")
    T_SHAPE_RSS = targets.declare("Every shape: peak RSS", bound)
    T_SHAPE_AS = targets.declare("Every shape: address space", bound)
    T_SHAPE_TIME = targets.declare("Every shape: time per MB against the mixed file's",
                                   "at most %s times" % fmt_x(SHAPE_TIME_X))
    goal_true = "at most %s (the figure of %s)" % (fmt_x(TINY_RUN_REFERENCE), TINY_RUN_REFERENCE_DATE)
    T_TINY = targets.declare("Whole run with tiny files and nothing to change, against /bin/true",
                             "setupVT / true " + goal_true)
    T_SCRIPT = targets.declare("Whole run against the bash script with crudini",
                               "script / setupVT at least %d" % SCRIPT_X, higher_is_better=True)
    goal_real = "setupVT / baseline at most %s" % fmt_x(REAL_BASELINE_X)
    T_REAL = targets.declare("Real settings files, a run that changes nothing, against the baseline",
                             goal_real + " (question 6)")
    goal_journal = "at most %s times the run without the journal + the run's syncs" % fmt_x(JOURNAL_X)
    T_JOURNAL = targets.declare("Real settings files, a changing run: the undo journal's cost",
                                goal_journal + " (question 6)")
    T_GROWTH = targets.declare("First run: time per MB at 100 MB against 1 MB", "at most 1.3 times")
    T_GIT = targets.declare("First and second runs against git config -f",
                            "git config / setupVT at least %d at %d MB" % (GIT_X, GIT_SIZE),
                            higher_is_better=True)
    T_CRUDINI = targets.declare("First run against crudini --set",
                                "crudini / setupVT at least %d at 1 MB" % CRUDINI_X, higher_is_better=True)
    T_BIG_FIRST = targets.declare("First run at %d MB against the baseline" % BIG_SIZE,
                                  "setupVT / baseline at most %s" % fmt_x(FIRST_BASELINE_X))
    T_BIG_SECOND = targets.declare("Second run at %d MB" % BIG_SIZE,
                                   "at most %.0f s, either answer" % SECOND_MAX_S)
    T_ANSWER_GROWTH = targets.declare("Answers: time per MB at 100 MB against 1 MB", "at most 1.3 times")
    T_ANSWER_RSS = targets.declare("Answers: peak RSS", "at most 5 times the answer")
    md = []

    def goals_table(rows):
        return table(["Figure", "Measured", "Target", "Result"], rows)

    # ------------------------------------------------ 1. a whole run
    d1 = rundir("whole-run")
    ini1 = os.path.join(d1, "Vorlanta.ini")
    ours1 = programs(d1, stdin_file=answer_ok)
    c_ours = ours1[0]
    # The small file in its normal form with the value the answer gives,
    # made by a run of setupVT; no build changes a byte of it.
    shutil.copyfile(files[("settings", "small")], ini1)
    run_ok(c_ours, d1)
    check(in_normal_form(ini1, resbind), "the first run wrote the normal form of the small file")
    small_normal = os.path.join(d1, "normal-form.ini")
    shutil.copyfile(ini1, small_normal)
    form1 = digest_of(small_normal)
    for c in ours1:
        run_ok(c, d1)
        check(digest_of(ini1) == form1, "%s leaves the normal form of the small file as it is" % c.name)
    prep1 = "cp %s %s && sync" % (shlex.quote(small_normal), shlex.quote(ini1))
    c_true = Cmd("/bin/true", ["/bin/true"], stdin_file=answer_ok)
    c_script = Cmd("bash script with crudini", [os.path.join(d1, "setup_vt.sh")], stdin_file=answer_ok)
    q1 = ours1 + [c_true, c_script]
    res = bench.hyperfine(q1, d1, *bench.plan(Q1_RUNS, Q1_WARMUP), prepare=prep1)
    for c in q1:
        check(set(res[c.name][1]) == {0}, "%s exits 0 on every run" % c.name)
    mem = {}
    for c in q1:
        mem[c.name] = bench.peak_kb(c, d1, prepare=prep1)
        if c in ours1:
            check(digest_of(ini1) == form1, "%s changed nothing" % c.name)
        elif c is not c_true:
            check(("ResbindLocation", resbind) in section_of(ini1, "Options"), "%s set the key" % c.name)
    against_baseline("1. whole run", "tiny files", res, mem)
    t_ours = res["setupVT"][0]
    rows = [[c.name, fmt_ms(res[c.name][0]),
             "-" if c is c_ours else versus(t_ours, res[c.name][0]),
             "%d" % mem[c.name]] for c in q1]
    r_true = t_ours / res["/bin/true"][0]
    r_script = res[c_script.name][0] / t_ours
    v_true = targets.add(T_TINY, "", r_true, fmt_x(r_true), r_true <= TINY_RUN_REFERENCE)
    v_script = targets.add(T_SCRIPT, "", r_script, fmt_x(r_script), r_script >= SCRIPT_X)
    md.append("## 1. A whole successful run, answer from a file\n\n"
              "The answer names a Kylix 3 directory that passes the checks; the settings "
              "file is a small one (8 lines, CR LF, %d bytes) in its normal form with the value the "
              "answer gives (%d bytes, made by a run of setupVT), restored before every run of "
              "every command, followed by `sync`: setupVT has nothing to change, so it makes no "
              "undo journal and no sync (question 6 counts them); it still writes the start "
              "script and the desktop entry. The script is `bench/setup_vt.sh`.\n\n" % (
                  os.path.getsize(files[("settings", "small")]), os.path.getsize(small_normal)) +
              table(["Command", "Median (ms)", "setupVT vs this", "Peak RSS (KB)"], rows) + "\n\n" +
              goals_table([["setupVT / /bin/true", fmt_x(r_true), goal_true, v_true],
                           ["script / setupVT", fmt_x(r_script), "at least %d" % SCRIPT_X, v_script]]))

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
            if c.name == "setupVT":
                normal_size = os.path.getsize(ini)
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
        kb = peak["setupVT"]
        lim = rss_bound(nbytes, normal_size)
        where = "%d MB" % s
        goal_rows.append(["Peak RSS at %s (old %.1f MB, normal form %.1f MB)" % (where, nbytes / MB, normal_size / MB),
                          "%.1f MB" % (kb / 1024), "at most %.1f MB" % (lim / MB),
                          targets.add(T_FIRST_RSS, where, kb * 1024 - lim,
                                      "%.1f MB of at most %.1f" % (kb / 1024, lim / MB), kb * 1024 <= lim)])
        if s == BIG_SIZE and baseline:
            r = res["setupVT"][0] / res[BASELINE][0]
            goal_rows.append(["setupVT / baseline at %s" % where, fmt_x(r), "at most %s" % fmt_x(FIRST_BASELINE_X),
                              targets.add(T_BIG_FIRST, where, r, fmt_x(r), r <= FIRST_BASELINE_X)])
    growth = []
    if 1 in sizes and 100 in sizes:
        for name in ["setupVT"] + other_names + ["cp", "git config -f", "python3 configparser"]:
            if (name, 100) in per_mb:
                growth.append("%s %s" % (name, fmt_x(per_mb[(name, 100)] / per_mb[(name, 1)])))
        g = per_mb[("setupVT", 100)] / per_mb[("setupVT", 1)]
        goal_rows.append(["setupVT: time per MB at 100 MB over that at 1 MB", fmt_x(g), "at most 1.3",
                          targets.add(T_GROWTH, "", g, fmt_x(g), g <= 1.3)])
    if GIT_SIZE in sizes:
        r = medians[("git config -f", GIT_SIZE)] / medians[("setupVT", GIT_SIZE)]
        goal_rows.append(["git config / setupVT at %d MB" % GIT_SIZE, fmt_x(r), "at least %d" % GIT_X,
                          targets.add(T_GIT, "first run, %d MB" % GIT_SIZE, r, fmt_x(r), r >= GIT_X)])
    if 1 in sizes:
        r = medians[("crudini --set", 1)] / medians[("setupVT", 1)]
        goal_rows.append(["crudini / setupVT at 1 MB", fmt_x(r), "at least %d" % CRUDINI_X,
                          targets.add(T_CRUDINI, "1 MB", r, fmt_x(r), r >= CRUDINI_X)])
    md.append("## 2. The first run on large settings files\n\n"
              "Whole runs of setupVT (answer from a file) on a Vorlanta.ini of each size that is "
              "not in normal form: many sections of key lines, `;` and `#` comments and blank "
              "lines, CR LF and LF ends mixed, one [Options] section with ResbindLocation in the "
              "middle. Every command works on the original file, put back by the same `cp` and "
              "`sync` before each run; each peer sets the same key to the same value, `cp "
              "--reflink=never` copies the file to a new name in the same directory (the copy of "
              "the run before removed first; GNU cp hands the copy to the kernel with "
              "copy_file_range where it can). setupVT and cp are measured in one hyperfine call "
              "(the other builds too, where given); each other peer in a call of its own right "
              "after, with fewer runs (%d at 10 MB, %d at 100 MB); python configparser up to %d MB "
              "only, crudini at 1 MB only. The bound on setupVT's peak RSS is the file's old size "
              "plus its normal form's (its size after the run) plus %d MB.\n\n" % (
                  bench.plan(*PEER_RUNS[10])[0], bench.plan(*PEER_RUNS[100])[0], PYTHON_MAX_MB,
                  RSS_EXTRA_MB) +
              table(["Size", "Command", "Median (ms)", "ms per MB", "setupVT vs this",
                     "Peak RSS (MB)", "Peak RSS / file size"], rows) +
              ("\n\nTime per MB at 100 MB over time per MB at 1 MB: " + ", ".join(growth) + "."
               if growth else "") +
              ("\n\nTargets of setupVT:\n\n" + goals_table(goal_rows) if goal_rows else ""))

    # ------------------------------------------------ helpers of questions 3 and 6

    def normal_forms(d, master, where):
        """Puts `master` in the directory `d` as Vorlanta.ini and makes its
        normal form with either answer, each by a run of setupVT; a further
        run with the same answer leaves it as it is, and the other answer
        and back again gives the same bytes; every other build writes the
        same bytes (or its runs would change what the runs after them find).
        Leaves the normal form with the first answer; returns the commands
        with either answer, and the digest and size of either form."""
        ini = os.path.join(d, "Vorlanta.ini")
        same_cmds = programs(d, stdin_file=answer_ok)
        other_cmds = programs(d, stdin_file=answer_b)
        c_same, c_other = same_cmds[0], other_cmds[0]
        shutil.copyfile(master, ini)
        run_ok(c_same, d)
        check(in_normal_form(ini, resbind), "the first run wrote the normal form at %s" % where)
        form_a, size_a = digest_of(ini), os.path.getsize(ini)
        run_ok(c_same, d)
        check(digest_of(ini) == form_a, "a second run with the same answer keeps the bytes at %s" % where)
        run_ok(c_other, d)
        check(in_normal_form(ini, resbind_b), "the other answer is in the normal form at %s" % where)
        form_b, size_b = digest_of(ini), os.path.getsize(ini)
        check(size_b == size_a + len(resbind_b) - len(resbind),
              "only the value changed with the other answer at %s" % where)
        run_ok(c_same, d)
        check(digest_of(ini) == form_a, "the first answer again gives the same bytes at %s" % where)
        for c_b_other, c_b_same in zip(other_cmds[1:], same_cmds[1:]):
            run_ok(c_b_other, d)
            check(digest_of(ini) == form_b, "%s writes setupVT's normal form (other answer) at %s"
                  % (c_b_other.name, where))
            run_ok(c_b_same, d)
            check(digest_of(ini) == form_a, "%s writes setupVT's normal form (same answer) at %s"
                  % (c_b_same.name, where))
        return same_cmds, other_cmds, (form_a, size_a), (form_b, size_b)

    def alternating(d, form_a, form_b, where):
        """Changing runs in the directory `d`: before every run (warm-up runs
        too) the answer file gets the answer that the settings file does not
        hold, told by its size, and the size is logged; sizes that alternate
        in the log show that each run changed the value (the other builds'
        runs, which follow setupVT's, too). Returns the commands that read
        that answer file, the preparation and the check of the log, which
        takes the count of runs prepared so far."""
        ini = os.path.join(d, "Vorlanta.ini")
        (digest_a, size_a), (digest_b, size_b) = form_a, form_b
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

        def check_alternated(n_runs):
            with open(log) as f:
                entries = [line.split() for line in f]
            check(len(entries) == n_runs, "the answer was switched before each of %d runs at %s (log: %d)"
                  % (n_runs, where, len(entries)))
            check(entries[0] == [str(size_a), "B"] and
                  all(e[0] != f[0] and e[1] != f[1] for e, f in zip(entries, entries[1:])),
                  "every run changed the value at %s" % where)
            check(digest_of(ini) == (digest_b if entries[-1][1] == "B" else digest_a),
                  "the last run wrote the normal form with its answer at %s" % where)

        return programs(d, stdin_file=answer_cur), "sh " + shlex.quote(script), check_alternated

    # ------------------------------------------------ 3. second runs
    rows = []
    git_rows = []
    for s in sizes:
        d = rundir("second-run-%dMB" % s)
        ini = os.path.join(d, "Vorlanta.ini")
        c_cp, prep_cp = cp_cmd(d)
        same_cmds, _, form_a, form_b = normal_forms(d, files[("settings", s)], "%d MB" % s)
        (digest_a, size_a), (digest_b, size_b) = form_a, form_b
        runs, warmup = bench.plan(*SECOND_RUNS.get(s, (5, 1)))

        # Same answer: the file stays in that normal form all along.
        check(digest_of(ini) == digest_a, "the file is in normal form with the same value at %d MB" % s)
        res = bench.hyperfine(same_cmds + [c_cp], d, runs, warmup, prepare=["sync"] * len(same_cmds) + [prep_cp])
        for c in same_cmds + [c_cp]:
            check(set(res[c.name][1]) == {0}, "%s exits 0 on every run at %d MB" % (c.name, s))
        kb_same = {}
        for c in same_cmds:
            kb_same[c.name] = bench.peak_kb(c, d, prepare="sync")
            check(digest_of(ini) == digest_a, "the file kept its normal form and value (%s) at %d MB" % (c.name, s))
        same = (res, kb_same, 2 * size_a)

        # Changed answer: every run changes the value and the file's length.
        changed_cmds, prep_next, check_alternated = alternating(d, form_a, form_b, "%d MB" % s)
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
        changed = (res, kb_changed, size_a + size_b)

        # git config -f setting the same key on the same file: the normal
        # form with the first answer put back before every run, the value
        # of either answer set (git config writes a new file and renames it,
        # in a format of its own, so it gets calls of its own).
        normal_a = os.path.join(d, "normal-form.ini")
        prep_git = "cp %s %s && sync" % (shlex.quote(normal_a), shlex.quote(ini))
        run_ok(same_cmds[0], d)
        check(digest_of(ini) == digest_a, "the normal form with the first answer again at %d MB" % s)
        shutil.copyfile(ini, normal_a)
        git_res = {}
        for run, value in (("same answer", resbind), ("changed answer", resbind_b)):
            c_git = Cmd("git config -f", [git, "config", "-f", ini, "Options.ResbindLocation", value])
            r = bench.hyperfine([c_git], d, *bench.plan(*PEER_RUNS.get(s, (2, 0))), prepare=prep_git)
            check(set(r[c_git.name][1]) == {0}, "git config exits 0 on every run at %d MB" % s)
            check(("ResbindLocation", value) in section_of(ini, "Options"),
                  "git config set the key at %d MB (%s)" % (s, run))
            git_res[run] = r[c_git.name][0]

        for run, (res, kb, both) in (("same answer", same), ("changed answer", changed)):
            t, t_cp, t_git = res["setupVT"][0], res["cp"][0], git_res[run]
            where = "%d MB, %s" % (s, run)
            lim = rss_bound(0, both)
            v_rss = targets.add(T_SECOND_RSS, where, kb["setupVT"] * 1024 - lim,
                                "%.1f MB of at most %.1f" % (kb["setupVT"] / 1024, lim / MB),
                                kb["setupVT"] * 1024 <= lim)
            against_baseline("3. second run, " + run, "%d MB" % s, res, kb)
            if s == GIT_SIZE:
                targets.add(T_GIT, "second run, %s, %d MB" % (run, s), t_git / t, fmt_x(t_git / t),
                            t_git / t >= GIT_X)
                git_rows.append(["git config / setupVT, %s" % where, fmt_x(t_git / t),
                                 "at least %d" % GIT_X, verdict(t_git / t >= GIT_X)])
            if s == BIG_SIZE:
                git_rows.append(["setupVT at %s" % where, "%.3f s" % t, "at most %.0f s" % SECOND_MAX_S,
                                 targets.add(T_BIG_SECOND, where, t, "%.3f s" % t, t <= SECOND_MAX_S)])
            row = ["%d MB" % s, "%.1f" % (size_a / MB), run, fmt_ms(t), fmt_ms(t_cp), fmt_x(t / t_cp),
                   fmt_ms(t_git), fmt_x(t_git / t)] + other_cols(res)
            row.append("%.1f" % (kb["setupVT"] / 1024))
            row += other_cols(res, kb)
            rows.append(row + ["%.1f" % (lim / MB), v_rss])
    head = ["Size", "Normal form (MB)", "Answer", "setupVT (ms)", "cp (ms)", "setupVT / cp",
            "git config (ms)", "git config / setupVT"] + other_head()
    head.append("Peak RSS (MB)")
    head += other_head(rss=True)
    head += ["Bound: old + normal form + %d (MB)" % RSS_EXTRA_MB, "Result"]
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
              "that it alternated. `git config -f FILE Options.ResbindLocation VALUE` sets the "
              "same key to the same value on the same normal form (put back with `cp` and `sync` "
              "before each of its runs), in a call of its own right after, with fewer runs. The "
              "bound on peak RSS is the file's old size plus its size after the run plus %d MB.\n\n" % (
                  abs(len(resbind_b) - len(resbind)), RSS_EXTRA_MB) +
              table(head, rows) +
              ("\n\nTargets of setupVT:\n\n" + goals_table(git_rows) if git_rows else ""))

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
        for name in ["setupVT"] + other_names + ["head -n 1"]:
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
                    if p is c:
                        normal_size = os.path.getsize(ini)
                against_baseline("5. shape: " + name, "%d MB" % s, res, peak)
                kb = peak["setupVT"]
                space = bench.address_space(c, d, prep, 4 * nbytes + tiny_as)
                per = res["setupVT"][0] / (nbytes / MB)
                if mixed_per_mb is None:
                    mixed_per_mb = per
                lim = rss_bound(nbytes, normal_size)
                where = "%s, %d MB" % (name, s)
                v_time = "-"
                if kind != "settings":
                    v_time = targets.add(T_SHAPE_TIME, where,
                                         per / mixed_per_mb, fmt_x(per / mixed_per_mb),
                                         per <= SHAPE_TIME_X * mixed_per_mb)
                v_rss = targets.add(T_SHAPE_RSS, where, kb * 1024 - lim,
                                    "%.1f MB of at most %.1f" % (kb / 1024, lim / MB), kb * 1024 <= lim)
                if space is None:
                    v_as = targets.add(T_SHAPE_AS, where, float("inf"),
                                       "over %.0f MB" % (4 * nbytes / MB), False)
                else:
                    v_as = targets.add(T_SHAPE_AS, where, space - lim,
                                       "%.1f MB of at most %.1f" % (space / MB, lim / MB), space <= lim)
                row = ["%d MB" % s, name, fmt_ms(res["setupVT"][0])] + other_cols(res)
                row += [fmt_ms(per), fmt_x(per / mixed_per_mb), v_time, "%.1f" % (normal_size / MB),
                        "%.1f" % (kb / 1024)] + other_cols(res, peak)
                rows.append(row + ["%.1f" % (space / MB) if space is not None else "over %.0f" % (4 * nbytes / MB),
                                   "%.1f" % (lim / MB), v_rss, v_as])
        head = ["Size", "Content", "Median (ms)"] + other_head()
        head += ["ms per MB", "x mixed", "Result", "Normal form (MB)", "Peak RSS (MB)"] + other_head(rss=True)
        head += ["Address space (MB)", "Bound: old + normal form + %d (MB)" % RSS_EXTRA_MB,
                 "RSS result", "Address space result"]
        md.append("## 5. The first run on the worst shapes of content\n\n"
                  "Whole runs of setupVT, as in question 2, on settings files of one shape each: "
                  "`[]` lines (a section each), `[S]` and then one-character lines, `[S]` and then "
                  "key lines of 1 MB each, one header line without any line end; the mixed file of "
                  "question 2 first, measured again beside them. \"x mixed\" is the time per MB over "
                  "the mixed file's. Peak RSS as in question 2; \"address space\" is the smallest "
                  "RLIMIT_AS (to 64 KiB) under which a run succeeds, found by bisection (a run with "
                  "the small file of question 1 needs %d KB resident and %.1f MB of address space). "
                  "Targets: \"x mixed\" at most %s; peak RSS and address space each at most the "
                  "file's old size plus its normal form's (the size after the run) plus %d MB; they "
                  "and the address space are setupVT's.\n\n" % (
                      tiny_kb, tiny_as / MB, fmt_x(SHAPE_TIME_X), RSS_EXTRA_MB) +
                  table(head, rows))

    # ------------------------------------------------ 6. real settings files and the undo journal
    rows = []
    goal_rows = []
    for label, key, dname in (("8 lines (question 1)", ("settings", "small"), "real-small"),
                              ("%d KiB, generated" % (REAL_SIZE // 1024), ("settings", "real"), "real-%dB" % REAL_SIZE)):
        d = rundir(dname)
        ini = os.path.join(d, "Vorlanta.ini")
        master = files[key]
        where = "the file of %s" % label
        same_cmds, _, form_a, form_b = normal_forms(d, master, where)
        (digest_a, size_a), (digest_b, size_b) = form_a, form_b
        runs, warmup = bench.plan(Q6_RUNS, Q6_WARMUP)
        n_sync = bench.plan(SYNC_RUNS, 0)[0]

        # Nothing to change: the normal form with the value the answer gives.
        check(digest_of(ini) == digest_a, "the file is in normal form with the same value at %s" % where)
        res_same = bench.hyperfine(same_cmds, d, runs, warmup, prepare="sync")
        kb_same = {}
        for c in same_cmds:
            check(set(res_same[c.name][1]) == {0}, "%s exits 0 on every run at %s" % (c.name, where))
            kb_same[c.name] = bench.peak_kb(c, d, prepare="sync")
            check(digest_of(ini) == digest_a, "%s changed nothing at %s" % (c.name, where))
        counts_same, spent_same = bench.syncs(same_cmds[0], d, "sync", n_sync)
        check(set(counts_same) == {0}, "a run that changes nothing makes no sync at %s (%s)" % (where, counts_same))
        check(digest_of(ini) == digest_a, "the runs under strace changed nothing at %s" % where)

        # Changing runs: the value switches before every run.
        changed_cmds, prep_next, check_alternated = alternating(d, form_a, form_b, where)
        res_chg = bench.hyperfine(changed_cmds, d, runs, warmup, prepare=prep_next)
        n_runs = len(changed_cmds) * (runs + warmup)
        check_alternated(n_runs)
        kb_chg = {}
        for c in changed_cmds:
            check(set(res_chg[c.name][1]) == {0}, "%s exits 0 on every run at %s" % (c.name, where))
            kb_chg[c.name] = bench.peak_kb(c, d, prepare=prep_next)
            n_runs += 1
            check_alternated(n_runs)
        counts_chg, spent_chg = bench.syncs(changed_cmds[0], d, prep_next, n_sync)
        check(min(counts_chg) > 0, "every changing run under strace synced at %s (%s)" % (where, counts_chg))
        n_runs += n_sync
        check_alternated(n_runs)

        for run, res, kb, counts, spent in (("nothing to change", res_same, kb_same, counts_same, spent_same),
                                            ("changing", res_chg, kb_chg, counts_chg, spent_chg)):
            t = res["setupVT"][0]
            against_baseline("6. real file, " + run, label, res, kb)
            row = [label, "%d" % size_a, run, fmt_ms(t)] + other_cols(res)
            if NO_JOURNAL in other_names:
                row.append("%+.2f" % ((t - res[NO_JOURNAL][0]) * 1000))
            n = sorted(set(counts))
            row += ["/".join(str(c) for c in n), "%.2f" % (spent * 1000), "%d" % kb["setupVT"]]
            row += ["%d" % kb[o] for o in other_names]
            rows.append(row)
        if baseline:
            r = res_same["setupVT"][0] / res_same[BASELINE][0]
            goal_rows.append(["setupVT / baseline, nothing to change, %s" % label, fmt_x(r),
                              "at most %s" % fmt_x(REAL_BASELINE_X),
                              targets.add(T_REAL, label, r, fmt_x(r), r <= REAL_BASELINE_X)])
        if NO_JOURNAL in other_names:
            t, t_nj = res_chg["setupVT"][0], res_chg[NO_JOURNAL][0]
            lim = JOURNAL_X * t_nj + spent_chg
            # Hundredths of a ms: the bound and the time can differ by less than fmt_ms shows.
            goal_rows.append([
                "setupVT, changing run, %s (no journal %.2f ms, syncs %.2f ms)" % (label, t_nj * 1e3, spent_chg * 1e3),
                "%.2f ms" % (t * 1e3), "at most %.2f ms" % (lim * 1e3),
                targets.add(T_JOURNAL, label, t - lim, "%.2f ms of at most %.2f" % (t * 1e3, lim * 1e3), t <= lim)])
    head = ["File", "Normal form (bytes)", "Run", "setupVT (ms)"] + other_head()
    if NO_JOURNAL in other_names:
        head.append("setupVT - no journal (ms)")
    head += ["Syncs a run", "Time in syncs (ms)", "Peak RSS (KB)"] + ["%s peak RSS (KB)" % o for o in other_names]
    md.append("## 6. Real settings files and the undo journal\n\n"
              "Whole runs of setupVT (answer from a file) on settings files of a real size in normal "
              "form: the 8-line file of question 1 and a generated one of %d bytes (as those of "
              "question 2: comments, blank lines, CR LF and LF, [Options] in the middle), both "
              "made into their normal form by a run of setupVT. *Nothing to change*: the file "
              "holds the value the answer gives, `sync` before every run. *Changing*: the answer "
              "switches before every run, as in question 3, so every run changes the value: "
              "setupVT then makes an undo journal beside the file and syncs it, its directory, "
              "the file and the directory again. The commands of a row are measured in one "
              "hyperfine call (%d runs, %d warm-up runs each); \"setupVT - no journal\" is the "
              "journal's cost. \"Syncs a run\" and \"time in syncs\" are setupVT's: the calls of "
              "fsync, fdatasync and their kin in each of %d more runs under `strace -f -T`, and "
              "the median of the time a run spent in them.\n\n" % (
                  os.path.getsize(files[("settings", "real")]), bench.plan(Q6_RUNS, Q6_WARMUP)[0],
                  bench.plan(Q6_RUNS, Q6_WARMUP)[1], bench.plan(SYNC_RUNS, 0)[0]) +
              table(head, rows) +
              ("\n\nTargets of setupVT:\n\n" + goals_table(goal_rows) if goal_rows else ""))

    # ------------------------------------------------ report
    head = ["# setupVT benchmarks", "",
            "Generated by `make bench` (`bash bench/run.sh`); every run rewrites this file.", "",
            "- Date: %s" % date,
            "- Machine: %d cores (%s), %s %s; load average %.2f at the start, %.2f at the end "
            "(other work on the machine skews the times)" % (
                ncores, cpu, platform.system(), platform.release(), load0, os.getloadavg()[0]),
            "- Tools: %s; GNU time %s; %s; %s; Python %s (configparser); %s; %s" % (
                tool_version(["hyperfine", "--version"]),
                tool_version(["dpkg-query", "-W", "-f", "${Version}", "time"]),
                tool_version([git, "--version"]),
                tool_version(["cp", "--version"]),
                platform.python_version() if python == sys.executable
                else tool_version([python, "--version"]).split()[-1],
                tool_version([crudini, "--version"]),
                tool_version(["strace", "--version"]).replace(" -- version", "")),
            "- Filesystem of the bench directory: %s; the bench took %.1f minutes" % (
                fstype, (time.monotonic() - started) / 60),
            "- Times are medians of repeated runs measured with hyperfine (its shell, whose "
            "start-up it subtracts); every figure against cp compares setupVT and `cp "
            "--reflink=never` of the same file measured in the same hyperfine call. Peak memory "
            "is the maximum resident set size that GNU time (`%M`) reports for one further run "
            "of the command itself. MB means 2^20 bytes.",
            "- \"setupVT vs this\" tells how much faster or slower setupVT is than that command "
            "in the same run.", ""]
    # The first lines of the list: which other builds, if any; a quick look.
    first = []
    given = {name: path for name, _, path in others}
    for opt, name, copy in OTHER_BUILDS:
        var = opt.upper()
        what = {"baseline": "an earlier build", "no journal": "a build without the undo journal"}[name]
        if name in given:
            path = given[name]
            first.append("- %s%s: `%s` (%d bytes, SHA-256 %s...), given as %s. A copy of it beside "
                         "each copy of setupVT (so that it finds the same Vorlanta.ini) runs in every "
                         "hyperfine call that times setupVT, as the command \"%s\", on the same input "
                         "and after the same preparation before each of its runs; GNU time measures "
                         "its peak memory as setupVT's." % (
                             name[0].upper(), name[1:], shown_path(path), os.path.getsize(path),
                             digest_of(path)[:16], var, name))
        else:
            first.append("- %s%s: none (`make bench %s=path/to/setupVT` measures %s beside this one)." % (
                name[0].upper(), name[1:], var, what))
    if others:
        first[-1] += " The targets are setupVT's alone."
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
    if others:
        names = " and ".join(other_names)
        sections.append(
            "## setupVT against the other builds (%s)\n\n"
            "Every figure of setupVT beside theirs from the same hyperfine call (median times) and "
            "the peak memory of one further run of each; a ratio below 1 is setupVT faster or "
            "smaller.\n\n" % names +
            table(["Question", "Input", "setupVT (ms)"] + other_head() + ["setupVT peak RSS (MB)"] +
                  sum((["%s peak RSS (MB)" % n, "setupVT / %s" % n] for n in other_names), []),
                  vs_others))
    text = "\n".join(head) + "\n" + "\n\n".join(sections + md) + "\n"
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as f:
        f.write(text)
    print("\n" + text)
    print("bench: tables written to %s" % out_path)


if __name__ == "__main__":
    main()
