#!/usr/bin/env python3
"""The questions a user asks of setupVT's time and memory, against the
targets the project holds. `make bench [BASELINE=path/to/setupVT]` runs it
through bench/run.sh, which checks the tools first; the report goes to
RESULTS.md in the bench's directory of the build tree, and `make
bench-record` keeps it as bench/RESULTS.md.

How it measures: a small timing loop of its own, not hyperfine. A run takes
about a millisecond, and two timings of one made apart differ by more than
the 10% that the targets care about, so every ratio is paired: the commands
of a group run in rounds, each once a round, in turn (the round's first one
further each round), and a ratio is the median of the per-round ratios.
hyperfine makes every run of one command before the next, and started once
a round it would add its own start and its shell to each figure. A run is
started with posix_spawn (with subprocess where it runs as another user)
and timed from the spawn to the return of waitpid. The file systems are synced
before every run, outside the clock, so that no run pays for the writes of
the one before. Peak RSS comes from GNU time (%M), in one more run: the
rusage of a process that posix_spawn starts holds the bench's own peak.

The questions, a table each:
  1. Real settings files in normal form (7 lines of a hand-saved example,
     116 B with a Kylix path of 41 bytes, and a generated one of 4 KiB): a
     run that changes nothing and one that changes the value (the answer
     switches every run between two Kylix directories whose paths differ in
     length), against BASELINE, /bin/true, and the tools a user would set
     the key with instead (git config, crudini, a configparser script, sed).
  2. The undo journal's cost: those changing runs as a user, beside a file
     in a directory the user may write (with a journal) and in one the user
     may not (where the same build changes the file without one), and the
     time a run spends in fsync and fdatasync (strace -T, runs of its own).
  3. 10 and 100 MB: the first run on a mixed file not in normal form (put
     back before each run) whose [Options] stands first, and second runs on
     its normal form, with the same answer and with a changing one.

BENCH_ROUNDS=n caps every group at n rounds: a quick look, whose verdicts
mean nothing.
"""
import argparse
import datetime
import filecmp
import hashlib
import inspect
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

MB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
PATH = "/usr/local/bin:/usr/bin:/bin"
USER = 65534  # who makes the runs of question 2 when the bench runs as root

# The targets the project holds, a line of the summary each.
TARGETS = (
    ("true", "A whole run that changes nothing (7 lines), against /bin/true", "setupVT / true at most 2"),
    ("same", "A real settings file, nothing to change, against the baseline", "setupVT / baseline at most 1.10"),
    ("changing", "A real settings file, changing, against the baseline", "setupVT / baseline at most 1.10"),
    ("journal", "A changing run on a real settings file: the journal's cost",
     "at most 1.10 times the run without one, plus its syncs"),
    ("rss", "Peak RSS at 10 and 100 MB", "at most the old size + the new + 8 MB"),
    ("growth", "A first run: time per MB at 100 MB against 10 MB", "at most 1.3 times"),
    ("big", "A first run at 100 MB, against the baseline", "setupVT / baseline at most 1.5"),
    ("second", "A second run at 100 MB, either answer", "at most 1 s"),
)
TRUE_X, BASELINE_X, JOURNAL_X, GROWTH_X, BIG_X, SECOND_S = 2.0, 1.10, 1.10, 1.3, 1.5, 1.0
RSS_EXTRA = 8 * MB
# The timed and warm-up rounds of a group.
REAL_ROUNDS, PEER_ROUNDS, BIG_ROUNDS = (301, 5), (31, 2), (41, 3)
SYNC_RUNS = 51


def check(cond, what):
    if not cond:
        sys.exit("bench: " + what)


# ---------------------------------------------------------------- inputs

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
         "rho sigma tau upsilon phi chi psi omega red green blue cyan magenta yellow black "
         "white left right top bottom width height font size recent project form unit module "
         "package editor debug option window").split()


def gen_settings(target, options_at):
    """About `target` bytes of a settings file not in normal form: a comment
    line, then sections of key lines (some with blanks around "="), ";" and
    "#" comments and blank lines, CR LF and LF ends at random; [Options]
    with ResbindLocation stands where `options_at` of the bytes are out.
    Names and values are ones git config and configparser take too."""
    rng = random.Random(target)
    out, size, section, placed = [], 0, 0, False

    def emit(*lines):
        nonlocal size
        for line in lines:
            out.append(line + rng.choice(("\r\n", "\n")))
            size += len(out[-1])

    emit("; Vorlanta settings")
    while size < target:
        if not placed and size >= target * options_at:
            emit("[Options]", "ResbindLocation = /usr/local/kylix3/bin/resbind", "Recent=/a.dpr", "")
            placed = True
        section += 1
        emit("[Section%06d]" % section)
        for k in range(rng.randint(4, 40)):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
            r = rng.random()
            if r < 0.7:
                emit("%s%d%s%s" % (rng.choice(WORDS).capitalize(), k, rng.choice(("=", " = ")), words))
            else:
                emit("" if r < 0.85 else rng.choice(";#") + " " + words)
    return "".join(out).encode("ascii")


SMALL = (b"; last saved by hand\r\n\r\n[General]\r\nLanguage = de\r\n[ Options ]\r\n"
         b"ResbindLocation = /usr/local/kylix3/bin/resbind\r\nRecent=/home/user/a.txt\r\n")
INPUTS = {"7 lines": None, "4 KiB": (4250, 0.5), 10: (10 * MB, 0), 100: (100 * MB, 0)}


# ---------------------------------------------------------------- running


class Cmd:
    """A command of a group: its run k takes argvs[k % n] with standard
    input from stdins[k % n], in the directory `cwd`, after `prepare`
    (outside the clock), as `user` where one is given; it must exit 0.
    Where `rss` is set, the group measures its peak RSS too."""

    def __init__(self, name, argvs, cwd, stdins=(os.devnull,), prepare=None, user=None, rss=False):
        self.name, self.argvs, self.cwd, self.stdins = name, argvs, cwd, stdins
        self.prepare, self.user, self.rss = prepare, user, rss

    def wrapped(self, prefix):
        return Cmd(self.name, [prefix + a for a in self.argvs], self.cwd, self.stdins, user=self.user)


def run_once(cmd, k, env):
    """Run k of the command; its time in seconds."""
    argv, stdin = cmd.argvs[k % len(cmd.argvs)], cmd.stdins[k % len(cmd.stdins)]
    os.chdir(cmd.cwd)
    inp = os.open(stdin, os.O_RDONLY)
    try:
        start = time.perf_counter()
        if cmd.user is None:
            pid = os.posix_spawn(argv[0], argv, env, file_actions=[
                (os.POSIX_SPAWN_DUP2, inp, 0), (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
            code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        else:
            code = subprocess.Popen(argv, stdin=inp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                    user=cmd.user, group=cmd.user, extra_groups=[]).wait()
        seconds = time.perf_counter() - start
    finally:
        os.close(inp)
    check(code == 0, "%s ended with %d at its run %d (%s)" % (cmd.name, code, k, " ".join(argv)))
    return seconds


def peak_rss(cmd, k, env):
    """The peak RSS of run k of the command (bytes), as GNU time tells it."""
    log = os.path.join(cmd.cwd, "peak-rss")
    run_once(cmd.wrapped([shutil.which("time", path=PATH), "-f", "%M", "-o", log]), k, env)
    with open(log) as f:
        return int(f.read().split()[-1]) * 1024


def syncs(cmd, env):
    """SYNC_RUNS runs of the command under strace -f -T: the median count of
    the syncs a run makes, and of the time it spends in them (seconds)."""
    log = os.path.join(cmd.cwd, "strace.log")
    traced = cmd.wrapped([shutil.which("strace", path=PATH), "-f", "-qq", "-T", "-o", log,
                          "-e", "trace=fsync,fdatasync"])
    counts, spent = [], []
    for k in range(SYNC_RUNS):
        run_once(traced, k, env)
        with open(log) as f:
            found = [float(t) for t in re.findall(r"^(?:\d+ +)?f(?:data)?sync\(.*<([0-9.]+)>$", f.read(), re.M)]
        counts.append(len(found))
        spent.append(sum(found))
    return statistics.median(counts), statistics.median(spent)


class Group:
    """Commands measured together, round by round: each one's times, and
    the peak RSS of one more run of those that ask for it."""

    def __init__(self, cmds, rounds, env):
        timed, warmup = rounds
        cap = int(os.environ.get("BENCH_ROUNDS") or 0)
        timed, warmup = (min(timed, cap), min(warmup, cap)) if cap else (timed, warmup)
        self.times, self.rss, self.last_run = {c.name: [] for c in cmds}, {}, warmup + timed
        for r in range(warmup + timed + 1):
            for i in range(len(cmds)):
                c = cmds[(r + i) % len(cmds)]
                if r == self.last_run and not c.rss:
                    continue
                if c.prepare:
                    c.prepare()
                os.sync()
                if r == self.last_run:
                    self.rss[c.name] = peak_rss(c, r, env)
                elif r >= warmup:
                    self.times[c.name].append(run_once(c, r, env))
                else:
                    run_once(c, r, env)

    def median(self, name):
        return statistics.median(self.times[name])

    def ratio(self, a, b, of=lambda ta, tb: ta / tb):
        """The median over the rounds of `of` a's time and b's."""
        return statistics.median(of(ta, tb) for ta, tb in zip(self.times[a], self.times[b]))


# ---------------------------------------------------------------- report


def ms(seconds):
    return "%.3g" % (seconds * 1e3) if seconds < 0.1 else "%.0f" % (seconds * 1e3)


def x(ratio):
    return "%.2f" % ratio if ratio < 10 else "%.1f" % ratio


def mb(n):
    return "%.1f" % (n / MB)


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return "\n".join(lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


def build_name(path):
    """A build as the report names it: the commit of the git work tree it
    lies in ("+ changes" where the tree differs from it), and its digest."""
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    git = ["git", "-c", "safe.directory=*", "-C", os.path.dirname(os.path.realpath(path))]
    commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    dirty = commit and subprocess.run(git + ["status", "--porcelain", "--untracked-files=no"],
                                      capture_output=True, text=True).stdout.strip()
    short = (commit + (" + changes" if dirty else "")) if commit else "a build outside git"
    return short, "%s (SHA-256 %s...)" % (short, digest)


def version(*argv):
    p = subprocess.run(argv, capture_output=True, text=True, env={"PATH": PATH})
    return ((p.stdout or p.stderr).strip().splitlines() or ["?"])[0].replace(" -- version", "")


# ---------------------------------------------------------------- the questions


class Bench:
    def __init__(self, work, builds):
        self.work, self.builds = work, builds
        self.base = "baseline" in builds
        self.user = USER if os.geteuid() == 0 else None
        self.python = shutil.which("python3", path=PATH)
        self.tools = {"git config": shutil.which("git", path=PATH), "crudini": shutil.which("crudini", path=PATH),
                      "configparser": self.python, "sed": shutil.which("sed", path=PATH)}
        check(all(self.tools.values()), "a tool is missing on %s: %s" % (PATH, self.tools))
        self.figures, self.sections, self.normal = {key: [] for key, _, _ in TARGETS}, [], {}
        run = os.path.join(work, "run")
        if os.path.exists(run):  # as a bench cut short left it: question 2 takes w from a directory
            for d, _, _ in os.walk(run):
                os.chmod(d, 0o755)
            shutil.rmtree(run)
        os.makedirs(os.path.join(run, "home", "Desktop"))
        os.chmod(work, 0o755)
        self.env = {"HOME": os.path.join(run, "home"), "PATH": PATH}
        answers, values = [], []
        for name in ("kylix3", "kylix3-second-install"):  # two Kylix directories, paths of two lengths
            k = os.path.join(run, name)
            os.makedirs(k + "/bin")
            for f in ("resbind", "libborqt-6.9-qt2.3.so"):
                open(os.path.join(k, "bin", f), "w").close()
            with open(k + ".answer", "w") as f:
                f.write(k + "\n")
            answers.append(k + ".answer")
            values.append(k + "/bin/resbind")
        # What a run answers, each run in turn: the value the file holds, or the other one and back.
        self.answer = {"same": answers[:1], "changing": answers[::-1]}
        self.value = {"same": values[:1], "changing": values[::-1]}
        inputs = os.path.join(work, "inputs")
        os.makedirs(inputs, exist_ok=True)
        made_by = inspect.getsource(gen_settings) + repr((INPUTS, SMALL, WORDS))
        stamp = hashlib.sha256(made_by.encode()).hexdigest()[:8]
        self.mixed = {}
        for key, made in INPUTS.items():  # made once for each version of the generator
            path = self.mixed[key] = os.path.join(inputs, "settings-%s-%s.ini" % (str(key).replace(" ", ""), stamp))
            if not os.path.exists(path):
                print("bench: making " + path, flush=True)
                with open(path + ".part", "wb") as f:
                    f.write(SMALL if made is None else gen_settings(*made))
                os.rename(path + ".part", path)
        for name in set(os.listdir(inputs)) - {os.path.basename(p) for p in self.mixed.values()}:
            os.unlink(os.path.join(inputs, name))  # an older generator's

    def place(self, name, build, settings, owner=None):
        """setupVT of a build in a directory of its own, beside a copy of
        `settings`: the command, answering the value the file holds."""
        d = os.path.join(self.work, "run", name.replace(" ", "-"))
        os.makedirs(d)
        shutil.copy2(self.builds[build], os.path.join(d, "setupVT"))
        shutil.copyfile(settings, os.path.join(d, "Vorlanta.ini"))
        if owner is not None:
            for p in (d, os.path.join(d, "Vorlanta.ini")):
                os.chown(p, owner, owner)
        return Cmd(build, [[os.path.join(d, "setupVT")]], d, self.answer["same"], rss=True)

    def normal_form(self, key):
        """The mixed file's normal form with the first value, made by a run of this build."""
        if key not in self.normal:
            c = self.place("normal %s" % key, "setupVT", self.mixed[key])
            run_once(c, 0, self.env)
            self.normal[key] = os.path.join(c.cwd, "Vorlanta.ini")
        return self.normal[key]

    def settings_of(self, cmd):
        return os.path.join(cmd.cwd, "Vorlanta.ini")

    def figure(self, key, where, text, ok, slack=0):
        """One figure of a target; `slack`, how far it stands inside its bound, picks the one the summary shows."""
        self.figures[key].append(("%s: %s" % (where, text) if where else text, ok, slack))
        return "met" if ok else "MISSED"

    def peer(self, tool, ini, value):
        t = self.tools[tool]
        return {"git config": [t, "config", "-f", ini, "Options.ResbindLocation", value],
                "crudini": [t, "--set", ini, "Options", "ResbindLocation", value],
                "configparser": [t, os.path.join(HERE, "ini_set.py"), ini, "Options", "ResbindLocation", value],
                "sed": [t, "-i", "s|^ResbindLocation=.*|ResbindLocation=%s|" % value, ini]}[tool]

    def check_left(self, cmd, mode, normal, last):
        """A build's file holds the value of its last run; with nothing to change, the bytes it held."""
        with open(self.settings_of(cmd), "rb") as f:
            check(b"\nResbindLocation=%s\n" % last.encode() in f.read(), "%s left another value" % cmd.name)
        check(mode != "same" or filecmp.cmp(normal, self.settings_of(cmd), shallow=False),
              "%s changed a file that held its value already" % cmd.name)

    def real_files(self):
        rows, peers = [], []
        for key in ("7 lines", "4 KiB"):
            normal = self.normal_form(key)
            for mode, run in (("same", "nothing to change"), ("changing", "changing")):
                cmds = [self.place("%s %s %s" % (b, key, mode), b, normal) for b in self.builds]
                for c in cmds:
                    c.stdins = self.answer[mode]
                if key == "7 lines" and mode == "same":
                    cmds.append(Cmd("/bin/true", [["/bin/true"]], cmds[0].cwd, self.answer[mode]))
                g = Group(cmds, REAL_ROUNDS, self.env)
                for c in cmds[:len(self.builds)]:
                    self.check_left(c, mode, normal, self.value[mode][g.last_run % len(self.value[mode])])
                # The peers in a group of their own: their runs of 10 to 30 ms, between
                # setupVT's and the baseline's, would make those less alike.
                peer_cmds = cmds[:1]
                for tool in self.tools:
                    d = self.place("%s %s %s" % (tool, key, mode), "setupVT", normal).cwd
                    peer_cmds.append(Cmd(tool, [self.peer(tool, d + "/Vorlanta.ini", v) for v in self.value[mode]], d))
                p = Group(peer_cmds, PEER_ROUNDS, self.env)
                row = ["%s (%d B)" % (key, os.path.getsize(normal)), run, ms(g.median("setupVT")), mb(g.rss["setupVT"])]
                if self.base:
                    r = g.ratio("setupVT", "baseline")
                    row += [ms(g.median("baseline")), x(r), self.figure(mode, key, x(r), r <= BASELINE_X)]
                if "/bin/true" in g.times:
                    r = g.ratio("setupVT", "/bin/true")
                    text = "%s (%s ms against %s)" % (x(r), ms(g.median("setupVT")), ms(g.median("/bin/true")))
                    self.figure("true", "", text, r <= TRUE_X)
                rows.append(row)
                peers.append([key, run, ms(p.median("setupVT"))] +
                             ["%s (%s)" % (ms(p.median(t)), x(p.ratio(t, "setupVT"))) for t in self.tools])
        head = ["File (normal form)", "Run", "setupVT (ms)", "Peak RSS (MB)"]
        self.sections.append(("1. Real settings files", [
            "Whole runs, answer from a file, on a settings file in its normal form: the 7 lines "
            "of a hand-saved example, and a generated one of about 4 KiB (comments, blank lines, CR "
            "LF and LF, [Options] in the middle), each made into its normal form by a run. *Nothing "
            "to change*: the file holds the answer's value, so the run makes no journal and no sync; "
            "/bin/true with the same standard input is the floor of starting a process. *Changing*: "
            "the answer switches every run between two Kylix directories whose paths differ in "
            "length. Every command has a copy of the file of its own.",
            table(head + (["baseline (ms)", "setupVT / baseline", "Result"] if self.base else []), rows),
            "The tools a user would set the key with instead, each with the value of setupVT's run, "
            "in rounds with setupVT of their own (%d): milliseconds, and in brackets their time over "
            "setupVT's." % PEER_ROUNDS[0],
            table(["File", "Run", "setupVT (ms)"] + list(self.tools), peers)]))

    def journal(self):
        rows = []
        runner = self.user if self.user is not None else os.geteuid()
        for key in ("7 lines", "4 KiB"):
            cmds = []
            for name, mode in (("with a journal", 0o755), ("without one", 0o555)):
                c = self.place("journal %s %s" % (key, name), "setupVT", self.normal_form(key), runner)
                c.name, c.user, c.rss, c.stdins = name, self.user, False, self.answer["changing"]
                c.cwd = os.path.join(c.cwd, "cwd")  # for the start script; the home in it
                os.makedirs(os.path.join(c.cwd, "home", "Desktop"))
                for p in (c.cwd, c.cwd + "/home", c.cwd + "/home/Desktop"):
                    os.chown(p, runner, runner)
                os.chmod(os.path.dirname(c.cwd), mode)
                cmds.append(c)
            env = dict(self.env, HOME=os.path.join(cmds[0].cwd, "home"))
            g = Group(cmds, REAL_ROUNDS, env)
            count, spent = syncs(cmds[0], env)
            check(count > 0, "a changing run with a journal made no sync")
            r = g.ratio("with a journal", "without one", lambda tw, to: (tw - spent) / to)
            rows.append([key, ms(g.median("with a journal")), ms(g.median("without one")),
                         ms(g.ratio("with a journal", "without one", lambda tw, to: tw - to)), "%g" % count,
                         ms(spent), x(r), self.figure("journal", key, x(r), r <= JOURNAL_X)])
            for c in cmds:
                os.chmod(os.path.dirname(c.cwd), 0o755)
        self.sections.append(("2. The undo journal's cost", [
            "The changing runs of question 1, as %s: beside a file in a directory the user may write, "
            "where the run makes its journal and syncs it, its directory, the file and the directory "
            "again; and beside one in a directory the user may not write, where the same build "
            "changes the file without a journal and syncs nothing. Syncs: the fsync and fdatasync "
            "calls of a run with a journal in %d more runs under `strace -f -T`, and the median time "
            "a run spends in them. The target's figure is the median over the rounds of (with - "
            "syncs) / without." % ("user %d" % self.user if self.user is not None else "this user", SYNC_RUNS),
            table(["File", "With a journal (ms)", "Without (ms)", "Difference (ms)", "Syncs a run",
                   "Time in syncs (ms)", "(with - syncs) / without", "Result"], rows)]))

    def large_files(self):
        first = []
        for size in (10, 100):
            for b in self.builds:
                c = self.place("%s first %d" % (b, size), b, self.mixed[size])
                c.name = "%s %d" % (b, size)
                c.prepare = lambda ini=self.settings_of(c), master=self.mixed[size]: shutil.copyfile(master, ini)
                first.append(c)
        g = Group(first, BIG_ROUNDS, self.env)
        rows = []

        def row(size, run, g, name, old, new, baseline):
            bound = old + new + RSS_EXTRA
            cells = ["%d MB" % size, run, ms(g.median(name)), mb(g.rss[name]), mb(bound),
                     self.figure("rss", "%s, %d MB" % (run, size), "%s of %s MB" % (mb(g.rss[name]), mb(bound)),
                                 g.rss[name] <= bound, bound - g.rss[name])]
            if self.base:
                cells += [ms(g.median(baseline)), x(g.ratio(name, baseline))]
            rows.append(cells)

        for size in (10, 100):
            row(size, "first run", g, "setupVT %d" % size, os.path.getsize(self.mixed[size]),
                os.path.getsize(self.normal_form(size)), "baseline %d" % size)
        if self.base:
            r = g.ratio("setupVT 100", "baseline 100")
            self.figure("big", "", x(r), r <= BIG_X)
        growth = g.ratio("setupVT 100", "setupVT 10", lambda t100, t10: (t100 / 100) / (t10 / 10))
        self.figure("growth", "", x(growth), growth <= GROWTH_X)
        for size in (10, 100):
            normal = self.normal_form(size)
            cmds = []
            for b in self.builds:
                for mode in ("same", "changing"):
                    c = self.place("%s second %d %s" % (b, size, mode), b, normal)
                    c.name, c.stdins = "%s %s" % (b, mode), self.answer[mode]
                    cmds.append(c)
            g = Group(cmds, BIG_ROUNDS, self.env)
            for c, mode in zip(cmds, ("same", "changing") * 2):
                self.check_left(c, mode, normal, self.value[mode][g.last_run % len(self.value[mode])])
            for mode, run in (("same", "second run, same answer"), ("changing", "second run, changed answer")):
                old = os.path.getsize(normal)
                row(size, run, g, "setupVT " + mode, old, old + len(self.value[mode][0]) - len(self.value["same"][0]),
                    "baseline " + mode)
                if size == 100:
                    t = g.median("setupVT " + mode)
                    self.figure("second", run.split(", ")[1], "%.3f s" % t, t <= SECOND_S)
        head = ["Size", "Run", "setupVT (ms)", "Peak RSS (MB)", "Bound (MB)", "Result"]
        self.sections.append(("3. 10 and 100 MB", [
            "Whole runs on a mixed settings file of 10 and 100 MB (made as the 4 KiB one, with "
            "[Options] first: the run changes the file from its first byte, and the journal holds "
            "all of it). *First run*: the mixed file, put back before every run. *Second runs*: on "
            "its normal form (%s and %s MB), with the same answer, and with an answer that changes "
            "the value and its length every run. The bound on peak RSS is the file's old size plus "
            "its new one plus 8 MB. The first run's time per MB at 100 MB over that at 10 MB, paired "
            "by round: %s." % (mb(os.path.getsize(self.normal[10])), mb(os.path.getsize(self.normal[100])),
                               x(growth)),
            table(head + (["baseline (ms)", "setupVT / baseline"] if self.base else []), rows)]))

    def summary(self, base_name):
        rows = []
        for key, target, goal in TARGETS:
            figs = self.figures[key]
            met = all(ok for _, ok, _ in figs)
            if key == "rss":  # the figures that missed, or the one closest to its bound
                text = "%d of %d met; %s" % (sum(ok for _, ok, _ in figs), len(figs), "; ".join(
                    t for t, ok, _ in figs if not ok) or "closest: " + min(figs, key=lambda f: f[2])[0])
            else:
                text = "; ".join(t for t, _, _ in figs) or "no BASELINE given"
            rows.append([target.replace("the baseline", "the baseline (%s)" % base_name) if self.base else target,
                         goal, text, ("met" if met else "MISSED") if figs else "not measured"])
        return table(["Target", "Goal", "Measured", "Result"], rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", help="the build of setupVT to measure")
    ap.add_argument("dir", help="the bench's directory in the build tree; the report goes there")
    ap.add_argument("--baseline", help="another build of setupVT, measured beside it")
    a = ap.parse_args()
    started, load_start = time.monotonic(), os.getloadavg()[0]
    builds = {"setupVT": os.path.abspath(a.program)}
    if a.baseline:
        builds["baseline"] = os.path.abspath(a.baseline)
    for path in builds.values():
        check(os.path.isfile(path) and os.access(path, os.X_OK), path + " is no executable file")
    names = {b: build_name(p) for b, p in builds.items()}
    work = os.path.abspath(a.dir)
    bench = Bench(work, builds)
    for step in (bench.real_files, bench.journal, bench.large_files):
        print("bench: " + step.__name__.replace("_", " "), flush=True)
        step()
    summary = bench.summary(names.get("baseline", ("",))[0])
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    fs = subprocess.run(["df", "--output=fstype", work], capture_output=True, text=True).stdout.split()[-1]
    head = [
        "# setupVT benchmarks", "",
        "Made by `make bench%s` (bench/bench.py tells how it measures); `make bench-record` keeps "
        "it as bench/RESULTS.md." % (" BASELINE=path/to/setupVT" if bench.base else ""), "",
        "- setupVT: the build of " + names["setupVT"][1],
        "- Baseline: " + ("the build of " + names["baseline"][1] if bench.base else "none given"),
        "- Date: %s; the bench took %.1f minutes" % (
            datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            (time.monotonic() - started) / 60),
        "- Machine: %d cores (%s), Linux %s; load average %.2f at the start, %.2f at the end; the "
        "bench's files on %s" % (os.cpu_count(), cpu, platform.release(), load_start, os.getloadavg()[0], fs),
        "- Tools: %s; %s; %s; Python %s; %s; %s" % (
            version("git", "--version"), version("crudini", "--version"), version("sed", "--version"),
            version("python3", "-c", "import sys; print(sys.version.split()[0])"), version("strace", "-V"),
            version("time", "--version")),
        "- Times are medians of %d rounds after %d warm-up rounds (%d after %d at 10 and 100 MB); a "
        "ratio is the median of its per-round ratios. MB means 2^20 bytes." % (REAL_ROUNDS + BIG_ROUNDS), "",
        "## Targets", "", summary]
    with open(os.path.join(work, "RESULTS.md"), "w") as f:
        f.write("\n".join(head) + "".join("\n\n## %s\n\n%s" % (s, "\n\n".join(p)) for s, p in bench.sections) + "\n")
    print("\n" + summary + "\n\nbench: the report is " + os.path.join(work, "RESULTS.md"))


if __name__ == "__main__":
    main()
