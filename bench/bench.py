#!/usr/bin/env python3
"""Benchmarks of setupVT side by side with the tools a user would use instead.

Run through bench/run.sh (what `make bench` runs), which makes sure that
hyperfine, GNU time and crudini are installed. Timing is hyperfine's median of
repeated runs, all commands of one table measured in the same hyperfine call
(crudini, which is far slower, in a call of its own right after); peak memory
is GNU time's maximum resident set size (%M) of one more run of each command.

Questions, one table each:
  1. a whole successful run, answer from a file, against /bin/true and a bash
     script that does the same job with crudini;
  2. the settings step on settings files of 1, 10 and 100 MB, as whole runs,
     against cp, git config -f, a python configparser read-set-write and
     crudini --set (1 MB only);
  3. answers of 1, 10 and 100 MB on a pipe (a failed directory check), against
     head -n 1 on the same pipe;
  4. the settings step on the shapes of content that cost the most per byte
     (many empty sections, many one-character lines, very long lines, no
     line end at all) at 10 and 100 MB, against the mixed file of question 2:
     time per MB, peak RSS and the address space a run needs (the smallest
     RLIMIT_AS, to 64 KiB, under which it succeeds).

Inputs are generated deterministically (fixed seeds) under BUILD/bench. The
tables are printed and written to bench/RESULTS.md. Sizes are in MB of 2^20
bytes. The environment variable BENCH_SIZES (for instance "1 10") limits the
sizes of questions 2 and 3 for a quick look; the default is "1 10 100".
"""
import argparse
import datetime
import hashlib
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

MB = 1 << 20
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# hyperfine runs and warm-up runs per input size (MB); the slow peers set the
# pace at 100 MB (python configparser takes tens of seconds there).
RUNS = {1: (15, 2), 10: (5, 1), 100: (3, 0)}
CRUDINI_RUNS = 3  # at 1 MB only: seconds a run, and it grows much faster than the file
Q1_RUNS, Q1_WARMUP = 60, 5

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
    """Generate the inputs unless they are there from an earlier run of this
    same generator (the stamp holds a digest of this file and the sizes)."""
    os.makedirs(inputs, exist_ok=True)
    with open(os.path.abspath(__file__), "rb") as f:
        digest = hashlib.sha256(f.read() + repr(sizes).encode()).hexdigest()
    stamp = os.path.join(inputs, "stamp")
    files = {}
    for s in sizes:
        files[("settings", s)] = os.path.join(inputs, "settings-%dMB.ini" % s)
        files[("answer", s)] = os.path.join(inputs, "answer-%dMB.txt" % s)
        if s >= 10:
            for _, kind in SHAPES:
                files[(kind, s)] = os.path.join(inputs, "%s-%dMB.ini" % (kind, s))
    try:
        with open(stamp) as f:
            fresh = f.read().strip() == digest and all(os.path.exists(p) for p in files.values())
    except OSError:
        fresh = False
    if not fresh:
        print("bench: generating inputs under %s" % inputs, flush=True)
        for s in sizes:
            gen_settings(files[("settings", s)], s * MB, 1000 + s)
            gen_answer(files[("answer", s)], s * MB, 2000 + s)
            if s >= 10:
                for _, kind in SHAPES:
                    gen_shape(files[(kind, s)], kind, s * MB)
        with open(stamp, "w") as f:
            f.write(digest + "\n")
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
    def __init__(self, gnu_time, jsondir):
        self.gnu_time = gnu_time
        self.jsondir = jsondir
        self.n = 0

    def hyperfine(self, cmds, cwd, runs, warmup, prepare=None, ignore_failure=False):
        """Median time in seconds and exit codes of each command, from one
        hyperfine call."""
        self.n += 1
        jf = os.path.join(self.jsondir, "hyperfine-%02d.json" % self.n)
        args = ["hyperfine", "--style", "basic", "--time-unit", "millisecond",
                "--runs", str(runs), "--warmup", str(warmup), "--export-json", jf]
        if prepare:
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
    return "met" if ok else "**not met**"


# ---------------------------------------------------------------- main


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
    a = ap.parse_args()
    load0 = os.getloadavg()[0]

    sizes = [int(s) for s in os.environ.get("BENCH_SIZES", "1 10 100").split()]
    build = os.path.abspath(a.build)
    binary = os.path.join(build, "setupVT")
    work = os.path.join(build, "bench")
    python = a.python
    crudini = shutil.which("crudini")
    git = shutil.which("git")
    check(os.access(binary, os.X_OK), binary + " is executable")

    os.makedirs(work, exist_ok=True)
    jsondir = os.path.join(work, "json")
    shutil.rmtree(jsondir, ignore_errors=True)
    os.makedirs(jsondir)
    files = make_inputs(os.path.join(work, "inputs"), sizes)

    # A Kylix 3 installation that passes the checks, its answer, and a home
    # whose Desktop takes the desktop entry.
    kylix = os.path.join(work, "kylix3") + "/"
    os.makedirs(kylix + "bin", exist_ok=True)
    for name in ("resbind", "libborqt-6.9-qt2.3.so"):
        open(kylix + "bin/" + name, "ab").close()
    resbind = kylix + "bin/resbind"
    answer_ok = os.path.join(work, "inputs", "answer-ok.txt")
    with open(answer_ok, "wb") as f:
        f.write(kylix.encode() + b"\n")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "Desktop"), exist_ok=True)
    os.environ["HOME"] = home

    def rundir(name):
        """A directory holding a copy of setupVT (so that its Vorlanta.ini
        lies there) and of the user's script."""
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        shutil.copy2(binary, os.path.join(d, "setupVT"))
        shutil.copy2(os.path.join(BENCH_DIR, "setup_vt.sh"), os.path.join(d, "setup_vt.sh"))
        os.chmod(os.path.join(d, "setup_vt.sh"), 0o755)
        return d

    bench = Bench(a.time, jsondir)
    ncores = os.cpu_count()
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
    targets = []  # (target, figure, ok)
    md = []

    # ------------------------------------------------ 1. a whole run
    d1 = rundir("whole-run")
    ini1 = os.path.join(d1, "Vorlanta.ini")
    prep1 = "cp %s %s && sync" % (shlex.quote(files[("settings", "small")]), shlex.quote(ini1))
    c_ours = Cmd("setupVT", [os.path.join(d1, "setupVT")], stdin_file=answer_ok)
    c_true = Cmd("/bin/true", ["/bin/true"], stdin_file=answer_ok)
    c_script = Cmd("bash script with crudini", [os.path.join(d1, "setup_vt.sh")], stdin_file=answer_ok)
    q1 = [c_ours, c_true, c_script]
    res = bench.hyperfine(q1, d1, Q1_RUNS, Q1_WARMUP, prepare=prep1)
    for c in q1:
        check(set(res[c.name][1]) == {0}, "%s exits 0 on every run" % c.name)
    mem = {c.name: bench.peak_kb(c, d1, prepare=prep1) for c in q1}
    check(("ResbindLocation", resbind) in section_of(ini1, "Options"), "the script set the key")
    bench.peak_kb(c_ours, d1, prepare=prep1)
    check(("ResbindLocation", resbind) in section_of(ini1, "Options"), "setupVT set the key")
    t_ours = res["setupVT"][0]
    rows = [[c.name, fmt_ms(res[c.name][0]),
             "-" if c is c_ours else versus(t_ours, res[c.name][0]),
             "%d" % mem[c.name]] for c in q1]
    md.append("## 1. A whole successful run, answer from a file\n\n"
              "The answer names a Kylix 3 directory that passes the checks; the settings "
              "file is a small one (8 lines, CR LF), restored before every run of every "
              "command, followed by `sync`. The script is `bench/setup_vt.sh`.\n\n" +
              table(["Command", "Median (ms)", "setupVT vs this", "Peak RSS (KB)"], rows))
    r_true = t_ours / res["/bin/true"][0]
    r_script = res[c_script.name][0] / t_ours
    targets.append(("Whole run within 2x of /bin/true",
                    "setupVT / true = %s" % fmt_x(r_true), r_true <= 2))
    targets.append(("Whole run at least 20x faster than the script",
                    "script / setupVT = %s" % fmt_x(r_script), r_script >= 20))

    # ------------------------------------------------ 2. the settings step
    rows = []
    per_mb = {}  # (command, size) -> seconds per MB
    peak_x = {}  # (command, size) -> peak RSS / file size
    medians = {}
    for s in sizes:
        d = rundir("settings-%dMB" % s)
        ini = os.path.join(d, "Vorlanta.ini")
        master = files[("settings", s)]
        nbytes = os.path.getsize(master)
        prep = "cp %s %s && sync" % (shlex.quote(master), shlex.quote(ini))
        cmds = [
            Cmd("setupVT", [os.path.join(d, "setupVT")], stdin_file=answer_ok),
            Cmd("cp", ["cp", ini, os.path.join(d, "Vorlanta.ini.copy")]),
            Cmd("git config -f", [git, "config", "-f", ini, "Options.ResbindLocation", resbind]),
            Cmd("python3 configparser", [python, os.path.join(BENCH_DIR, "ini_set.py"),
                                         ini, "Options", "ResbindLocation", resbind]),
        ]
        runs, warmup = RUNS.get(s, (3, 1))
        res = bench.hyperfine(cmds, d, runs, warmup, prepare=prep)
        if s == 1:
            c_cru = Cmd("crudini --set", [crudini, "--set", ini, "Options", "ResbindLocation", resbind])
            res.update(bench.hyperfine([c_cru], d, CRUDINI_RUNS, 0, prepare=prep))
            cmds.append(c_cru)
        for c in cmds:
            check(set(res[c.name][1]) == {0}, "%s exits 0 on every run at %d MB" % (c.name, s))
            kb = bench.peak_kb(c, d, prepare=prep)
            if c.name != "cp":
                check(("ResbindLocation", resbind) in section_of(ini, "Options"),
                      "%s set the key at %d MB" % (c.name, s))
            t = res[c.name][0]
            medians[(c.name, s)] = t
            per_mb[(c.name, s)] = t / (nbytes / MB)
            peak_x[(c.name, s)] = kb * 1024 / nbytes
        t_ours = res["setupVT"][0]
        for c in cmds:
            t = res[c.name][0]
            rows.append(["%d MB" % s, c.name, fmt_ms(t), fmt_ms(per_mb[(c.name, s)]),
                         "-" if c.name == "setupVT" else versus(t_ours, t),
                         "%.1f" % (peak_x[(c.name, s)] * nbytes / MB),
                         "%.2f" % peak_x[(c.name, s)]])
    growth = []
    if 1 in sizes and 100 in sizes:
        for name in ("setupVT", "cp", "git config -f", "python3 configparser"):
            growth.append("%s %s" % (name, fmt_x(per_mb[(name, 100)] / per_mb[(name, 1)])))
    md.append("## 2. The settings step on large settings files\n\n"
              "Whole runs of setupVT (answer from a file) on a Vorlanta.ini of each size: many "
              "sections of key lines, `;` and `#` comments and blank lines, CR LF and LF ends "
              "mixed, one [Options] section with ResbindLocation in the middle. Every command "
              "works on a fresh copy of the file, restored by the same `cp` and `sync` before each run; "
              "each peer sets the same key to the same value, `cp` copies the file (GNU cp hands "
              "the copy to the kernel with copy_file_range where it can). crudini "
              "at 1 MB only.\n\n" +
              table(["Size", "Command", "Median (ms)", "ms per MB", "setupVT vs this",
                     "Peak RSS (MB)", "Peak RSS / file size"], rows) +
              ("\n\nTime per MB at 100 MB over time per MB at 1 MB: " + ", ".join(growth) + "."
               if growth else ""))
    for s in sizes:
        r = medians[("setupVT", s)] / medians[("cp", s)]
        targets.append(("Settings step within 4x of cp at %d MB" % s,
                        "setupVT / cp = %s" % fmt_x(r), r <= 4))
    if 1 in sizes and 100 in sizes:
        g = per_mb[("setupVT", 100)] / per_mb[("setupVT", 1)]
        targets.append(("Settings step: time per MB at 100 MB within 1.3x of that at 1 MB",
                        "%s" % fmt_x(g), g <= 1.3))
    if 10 in sizes:
        r = medians[("git config -f", 10)] / medians[("setupVT", 10)]
        targets.append(("Settings step at least 10x faster than git config at 10 MB",
                        "git config / setupVT = %s" % fmt_x(r), r >= 10))
    if 1 in sizes:
        r = medians[("crudini --set", 1)] / medians[("setupVT", 1)]
        targets.append(("Settings step at least 100x faster than crudini at 1 MB",
                        "crudini / setupVT = %s" % fmt_x(r), r >= 100))
    if 100 in sizes:
        x = peak_x[("setupVT", 100)]
        targets.append(("Settings step: peak memory at most 3x the file size at 100 MB",
                        "%.2fx" % x, x <= 3))

    # ------------------------------------------------ 3. long answers on a pipe
    d3 = rundir("answers")
    ini3 = os.path.join(d3, "Vorlanta.ini")
    shutil.copyfile(files[("settings", "small")], ini3)
    rows = []
    a_per_mb = {}
    a_peak_x = {}
    for s in sizes:
        ans = files[("answer", s)]
        nbytes = os.path.getsize(ans)
        cmds = [Cmd("setupVT", [os.path.join(d3, "setupVT")], pipe_from=ans),
                Cmd("head -n 1", ["head", "-n", "1"], pipe_from=ans)]
        runs, warmup = RUNS.get(s, (3, 1))
        res = bench.hyperfine(cmds, d3, max(runs, 5), warmup, ignore_failure=True)
        check(set(res["setupVT"][1]) == {1}, "setupVT exits 1 on every run at %d MB" % s)
        check(set(res["head -n 1"][1]) == {0}, "head exits 0 on every run at %d MB" % s)
        t_ours = res["setupVT"][0]
        for c in cmds:
            outp = os.path.join(jsondir, "stdout")
            kb = bench.peak_kb(c, d3, stdout_path=outp)
            if c.name == "setupVT":
                with open(outp, "rb") as f:
                    f.seek(-40, os.SEEK_END)
                    tail = f.read()
                check(os.path.getsize(outp) > nbytes and tail.endswith(b"/ does not exist!\n"),
                      "setupVT wrote the whole failure line at %d MB" % s)
            os.unlink(outp)
            t = res[c.name][0]
            a_per_mb[(c.name, s)] = t / (nbytes / MB)
            a_peak_x[(c.name, s)] = kb * 1024 / nbytes
            rows.append(["%d MB" % s, c.name, fmt_ms(t), fmt_ms(a_per_mb[(c.name, s)]),
                         "-" if c.name == "setupVT" else versus(t_ours, t),
                         "%.1f" % (kb / 1024), "%.2f" % a_peak_x[(c.name, s)]])
    growth = []
    if 1 in sizes and 100 in sizes:
        for name in ("setupVT", "head -n 1"):
            growth.append("%s %s" % (name, fmt_x(a_per_mb[(name, 100)] / a_per_mb[(name, 1)])))
    md.append("## 3. Long answers on a pipe\n\n"
              "`cat ANSWER | setupVT`: one line of each size naming a directory that does not "
              "exist, so the whole line is read, becomes the Kylix directory and comes back in "
              "the failure line \"Directory ... does not exist!\" (exit status 1); standard "
              "output goes to /dev/null. The peer `cat ANSWER | head -n 1` reads the same line "
              "from the same pipe and writes it out. Peak memory is that of setupVT or head "
              "alone, not of cat.\n\n" +
              table(["Size", "Command", "Median (ms)", "ms per MB", "setupVT vs this",
                     "Peak RSS (MB)", "Peak RSS / answer size"], rows) +
              ("\n\nTime per MB at 100 MB over time per MB at 1 MB: " + ", ".join(growth) + "."
               if growth else ""))
    if 1 in sizes and 100 in sizes:
        g = a_per_mb[("setupVT", 100)] / a_per_mb[("setupVT", 1)]
        targets.append(("Answers: time per MB at 100 MB within 1.3x of that at 1 MB",
                        "%s" % fmt_x(g), g <= 1.3))
    for s in sizes:
        x = a_peak_x[("setupVT", s)]
        targets.append(("Answers: peak memory at most 5x the answer at %d MB" % s,
                        "%.2fx" % x, x <= 5))

    # ------------------------------------------------ 4. the worst shapes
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
                c = Cmd("setupVT", [os.path.join(d, "setupVT")], stdin_file=answer_ok)
                runs, warmup = RUNS.get(s, (3, 1))
                res = bench.hyperfine([c], d, runs, warmup, prepare=prep)
                check(set(res["setupVT"][1]) == {0}, "setupVT exits 0 on %s at %d MB" % (name, s))
                kb = bench.peak_kb(c, d, prepare=prep)
                check(("ResbindLocation", resbind) in section_of(ini, "Options"),
                      "setupVT set the key on %s at %d MB" % (name, s))
                space = bench.address_space(c, d, prep, 4 * nbytes + tiny_as)
                per = res["setupVT"][0] / (nbytes / MB)
                if mixed_per_mb is None:
                    mixed_per_mb = per
                rss_x = (kb - tiny_kb) * 1024 / nbytes
                as_x = (space - tiny_as) / nbytes if space is not None else float("inf")
                rows.append(["%d MB" % s, name, fmt_ms(res["setupVT"][0]), fmt_ms(per),
                             fmt_x(per / mixed_per_mb), "%.1f" % (kb / 1024), "%.2f" % rss_x,
                             "%.1f" % (space / MB) if space is not None else "over %.0f" % (4 * nbytes / MB),
                             "%.2f" % as_x])
                if kind != "settings":
                    targets.append(("Worst shapes: time per MB at most 3x the mixed file's, %s at %d MB"
                                    % (name, s), fmt_x(per / mixed_per_mb), per <= 3 * mixed_per_mb))
                targets.append(("Worst shapes: peak RSS at most 3x the file plus a tiny run's, %s at %d MB"
                                % (name, s), "%.2fx" % rss_x, rss_x <= 3))
                targets.append(("Worst shapes: address space at most 3x the file plus a tiny run's, %s at %d MB"
                                % (name, s), "%.2fx" % as_x, as_x <= 3))
        md.append("## 4. The settings step on the worst shapes of content\n\n"
                  "Whole runs of setupVT, as in question 2, on settings files of one shape each: "
                  "`[]` lines (a section each), `[S]` and then one-character lines, `[S]` and then "
                  "key lines of 1 MB each, one header line without any line end; the mixed file of "
                  "question 2 first, measured again beside them. \"x mixed\" is the time per MB over "
                  "the mixed file's. Peak RSS as in question 2; \"address space\" is the smallest "
                  "RLIMIT_AS (to 64 KiB) under which a run succeeds, found by bisection. Both "
                  "factors count what the run needs beyond a run with the small file of question 1 "
                  "(%d KB resident, %.1f MB of address space), per byte of the file.\n\n" % (
                      tiny_kb, tiny_as / MB) +
                  table(["Size", "Content", "Median (ms)", "ms per MB", "x mixed", "Peak RSS (MB)",
                         "(RSS - tiny) / size", "Address space (MB)", "(space - tiny) / size"], rows))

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
            "- Times are medians of repeated runs measured with hyperfine (its shell, whose "
            "start-up it subtracts); all commands of a table at one size are measured in the "
            "same hyperfine call (crudini in its own call right after). Peak memory is the "
            "maximum resident set size that GNU time (`%M`) reports for one further run of "
            "the command itself. MB means 2^20 bytes.",
            "- \"setupVT vs this\" tells how much faster or slower setupVT is than that command "
            "in the same run.", ""]
    trows = [[t, f, verdict(ok)] for t, f, ok in targets]
    tgt = ("## Targets\n\n"
           "Goals for these figures (they are not tests). Each line gives the goal, the figure "
           "measured in this run, and whether it was met.\n\n" +
           table(["Target", "Figure", "Result"], trows))
    text = "\n".join(head) + "\n" + "\n\n".join(md + [tgt]) + "\n"
    with open(os.path.join(BENCH_DIR, "RESULTS.md"), "w") as f:
        f.write(text)
    print("\n" + text)
    print("bench: tables written to %s" % os.path.join(BENCH_DIR, "RESULTS.md"))


if __name__ == "__main__":
    main()
