// The harness itself, checked with standard tools in place of setupVT.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/locales.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/strace.h"

namespace harness {
namespace {

using namespace std::string_literals;

// The script is one argument after -c, so redirections, quoting and $$ in it are the work of
// /bin/sh. The streams, environment and limits keep the defaults of Invocation.
Invocation shell(const std::string& script) {
  Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.args = {"-c", script};
  return invocation;
}

// The program is started by its path, without a search through PATH, so callers give an absolute
// one. args is taken by value and moved, which lets a braced list go straight into the Invocation.
Invocation command(const std::string& program, std::vector<std::string> args = {}) {
  Invocation invocation;
  invocation.program = program;
  invocation.args = std::move(args);
  return invocation;
}

// A shell that reads its commands from standard input and shows the
// argument vector it was given.
Invocation show_cmdline() {
  Invocation invocation = command("/bin/sh");
  invocation.input = "cat /proc/$$/cmdline";
  return invocation;
}

// Takes the Invocation by value, so `change` edits a copy and a case can be written as one
// expression inside a table. The parameter is a plain function pointer: a lambda passed here
// cannot capture anything.
Invocation with(Invocation invocation, void (*change)(Invocation&)) {
  change(invocation);
  return invocation;
}

// One run and its expected end. A child that exits has signal 0; one that a signal ends keeps
// exit_status at -1, since the harness fills in one of the two.
struct RunCase {
  const char* name;
  Invocation invocation;
  std::string out, err;
  int exit_status;
  int signal;
};

// The table goes from plain streams through argument vector and environment to signals and umask.
// Expected texts with NUL bytes carry the s suffix: as plain literals they would stop at the first
// NUL, and "/bin/sh\0" would lose the terminator that /proc/<pid>/cmdline shows after each
// argument.
TEST(RunTest, GivesTheChildExactlyWhatWasAskedAndReportsItsEnd) {
  const RunCase cases[] = {
      {"both streams and the status", shell("printf out; printf err >&2; exit 3"), "out", "err", 3, 0},
      {"input through a pipe, then its end", with(command("/bin/cat"), [](Invocation& i) { i.input = "1\n2"; }), "1\n2",
       "", 0, 0},
      {"end by a signal", shell("kill -TERM $$"), "", "", -1, SIGTERM},
      {"argument 0 defaults to the program", show_cmdline(), "/bin/sh\0"s, "", 0, 0},
      {"argument vector byte for byte",
       with(show_cmdline(),
            [](Invocation& i) {
              // With -s the shell goes on reading its commands from standard input and takes "a b"
              // and "" as positional parameters. cmdline ends each argument with a NUL, so the
              // empty last one shows as a second NUL in a row: "a b\0\0".
              i.argv0 = "installer";
              i.args = {"-s", "a b", ""};
            }),
       "installer\0-s\0a b\0\0"s, "", 0, 0},
      {"empty argument 0", with(show_cmdline(), [](Invocation& i) { i.argv0 = ""; }), "\0"s, "", 0, 0},
      // Linux puts one empty argument in place of an empty vector.
      {"empty argument vector", with(show_cmdline(), [](Invocation& i) { i.empty_argv = true; }), "\0"s, "", 0, 0},
      {"the default environment", command("/usr/bin/env"), "LC_ALL=C\nPATH=/usr/bin:/bin\n", "", 0, 0},
      {"the whole environment",
       with(command("/usr/bin/env"),
            [](Invocation& i) {
              // The assignment replaces the default LC_ALL and PATH instead of adding to them.
              // HOME is given first but A is expected first, because the environment is passed on
              // in the order of the names.
              i.env = {{"HOME", "/h"}, {"A", "1"}};
            }),
       "A=1\nHOME=/h\n", "", 0, 0},
      {"no signal ignored or blocked, whatever the test does",
       command("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}),
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", "", 0, 0},
      {"signals ignored on request",
       with(command("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}),
            [](Invocation& i) {
              // In the masks of /proc/self/status signal n is bit n-1. SIGINT is 2 and gives 0x2,
              // SIGPIPE is 13 and gives 0x1000; together they make the 1002 expected below.
              i.ignored_signals = {SIGINT, SIGPIPE};
            }),
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001002\n", "", 0, 0},
      {"a write to a broken pipe raises SIGPIPE",
       with(command("/bin/echo", {"x"}), [](Invocation& i) { i.stdout_kind = Stream::BrokenPipe; }), "", "", -1,
       SIGPIPE},
      {"file-creation mask", with(shell("umask"), [](Invocation& i) { i.umask = 027; }), "0027\n", "", 0, 0},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.invocation);
    EXPECT_EQ(outcome.out, c.out) << outcome;
    EXPECT_EQ(outcome.err, c.err) << outcome;
    EXPECT_EQ(outcome.exit_status, c.exit_status) << outcome;
    EXPECT_EQ(outcome.signal, c.signal) << outcome;
  }
}

// Checks identity, directory, umask and file size limit in one run, because they have to work
// together: the child must be able to write in its directory after it has given up root.
TEST(RunTest, RunsAsAnUnprivilegedUserWithItsLimits) {
  const TempDir dir;
  // Mode 0777 lets the child create files here even when the test runs as root and the child as
  // another user.
  make_dir(dir / "home", 0777);
  Invocation invocation = shell(
      "grep -E '^(Uid|Gid|Groups):' /proc/$$/status; pwd; touch made;"
      "head -c 2000 /dev/zero > big");
  invocation.unprivileged = true;
  invocation.cwd = dir / "home";
  invocation.umask = 027;
  // head wants to write 2000 bytes. The file stops growing at 1000, and the write beyond that
  // fails with the "File too large" checked below.
  invocation.limits = {{RLIMIT_FSIZE, 1000}};
  invocation.ignored_signals = {SIGXFSZ};  // so that head gets EFBIG instead
  const Outcome outcome = run(invocation);
  const std::string uid = std::to_string(unprivileged_uid()), gid = std::to_string(unprivileged_gid());
  // The kernel lists four ids a line: real, effective, saved and file system. Expecting the same
  // number four times shows that no privileged id is left to return to.
  const std::string ids = "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t" + gid + "\t" + gid + "\t" +
                          gid + "\t" + gid + "\n";
  const std::string cwd = (dir / "home") + "\n";
  // Started as root, the child drops its supplementary groups, so the whole output is known
  // beforehand. Otherwise the Groups line depends on the user, and just the ids before it and the
  // directory after it are compared.
  if (geteuid() == 0) {
    EXPECT_EQ(outcome.out, ids + "Groups:\t \n" + cwd);
  } else {  // a build user keeps its own groups
    EXPECT_EQ(outcome.out.substr(0, ids.size()), ids) << outcome;
    // min() keeps the start of substr within the string when the output is shorter than the
    // expected directory; the comparison then fails with the outcome printed, instead of an
    // out_of_range exception.
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - std::min(cwd.size(), outcome.out.size())), cwd) << outcome;
  }
  EXPECT_EQ(outcome.err, "head: write error: File too large\n");
  // touch asks for 0666, and the umask 027 takes away group write and the three bits of the
  // others, which leaves 0640.
  EXPECT_EQ(file_mode(dir / "home/made"), 0640u);
  EXPECT_EQ(read_file(dir / "home/big"), std::string(1000, '\0'));
}

// The first two cases fail between fork and execve, and the child reports the step by name. The
// third does start: its shell prints a line and becomes sleep, so the message can also be checked
// for the output gathered before the kill.
TEST(RunTest, ThrowsWhatWentWrongWhenTheChildCannotStartOrHangs) {
  struct Case {
    const char* name;
    Invocation invocation;
    std::string says;
  } const cases[] = {
      {"no such program", command("/nonexistent/program"),
       "\"/nonexistent/program\": execve: No such file or directory"},
      {"no such directory", with(command("/bin/true"), [](Invocation& i) { i.cwd = "/nonexistent"; }),
       "chdir: No such file or directory"},
      {"hangs",
       with(command("/bin/sh", {"-c", "echo started; exec sleep 60"}),
            [](Invocation& i) { i.timeout = std::chrono::milliseconds(300); }),
       "\"/bin/sh\" did not end within 300 ms; killed it\n"
       "  standard output so far: \"started\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The returned Outcome is of no interest: reaching the next line at all is the failure.
      run(c.invocation);
      ADD_FAILURE() << "no Error thrown";
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// The open descriptors of a process, one "number target" line each, a pipe
// shown as "pipe".
std::string descriptors(pid_t pid) {
  // Reads /proc from outside, so the process need not cooperate. If the directory cannot be
  // opened, the result is an empty string, which matches none of the expected lists.
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> numbers;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') numbers.push_back(std::stoi(entry->d_name));
    closedir(d);
  }
  // readdir promises no order, and sorting the names as text would put 10 before 2, hence the
  // numbers.
  std::sort(numbers.begin(), numbers.end());
  std::string lines;
  for (int fd : numbers) {
    char target[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length; a link
    // that cannot be read gives an empty target.
    const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target);
    const std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
    // A pipe reads as "pipe:[12345]", with a number that differs from run to run; cutting at the
    // colon leaves "pipe". A path without a colon stays whole, because find then returns npos.
    lines += std::to_string(fd) + " " + link.substr(0, link.find(':')) + "\n";
  }
  return lines;
}

// Compares the complete descriptor list, so one that leaks from the harness into the child shows
// up as an extra line.
TEST(ChildTest, HasTheStandardStreamsAskedForAndNoOtherDescriptor) {
  const TempDir dir;
  // Standard input is opened without O_CREAT and has to exist beforehand; the output file is
  // created by the child's own open.
  write_file(dir / "in", "");
  struct Case {
    Stream in, out, err;
    std::string open;
  } const cases[] = {
      {Stream::Pipe, Stream::Pipe, Stream::Pipe, "0 pipe\n1 pipe\n2 pipe\n"},
      {Stream::Closed, Stream::Path, Stream::Closed, "1 " + (dir / "out") + "\n"},
      {Stream::Path, Stream::Path, Stream::BrokenPipe, "0 " + (dir / "in") + "\n1 " + (dir / "out") + "\n2 pipe\n"},
  };
  for (const Case& c : cases) {
    // sleep opens nothing of its own once it runs and stays long enough to be looked at; the test
    // ends it with SIGKILL.
    Invocation invocation = command("/bin/sleep", {"60"});
    invocation.stdin_kind = c.in;
    invocation.stdout_kind = c.out;
    invocation.stderr_kind = c.err;
    invocation.stdin_path = dir / "in";
    invocation.stdout_path = dir / "out";
    Child child(invocation);
    // Past the loading of its libraries, which opens descriptors for a while.
    ASSERT_TRUE(wait_until_blocked_in_syscall(child.pid(), SYS_clock_nanosleep));
    EXPECT_EQ(descriptors(child.pid()), c.open);
    kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait().signal, SIGKILL);
  }
}

// write_input returns once the pipe has taken the bytes, so the two pieces go out as separate
// writes, in order. cat ends when it meets the end of its input, which close_input brings about.
TEST(ChildTest, TakesInputPieceByPiece) {
  Child child(command("/bin/cat"));
  child.write_input("one ");
  child.write_input("two");
  child.close_input();
  const Outcome outcome = child.wait();
  EXPECT_EQ(outcome.out, "one two") << outcome;
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
}

// The first script blocks in read because nobody writes to its input pipe. The second blocks in
// openat, since opening a FIFO for reading waits until a writer opens it too. Death by SIGINT then
// shows that the signal found the child at the default action.
TEST(ChildTest, CatchesTheChildWhileItWaitsInASystemCall) {
  const TempDir dir;
  make_fifo(dir / "fifo");
  struct Case {
    const char* script;
    long syscall_nr;
  } const cases[] = {
      {"read answer", SYS_read},
      {"exec cat < fifo", SYS_openat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Invocation invocation = shell(c.script);
    // The second script names the FIFO by a relative path.
    invocation.cwd = dir.path();
    Child child(invocation);
    ASSERT_TRUE(wait_until_blocked_in_syscall(child.pid(), c.syscall_nr));
    kill(child.pid(), SIGINT);
    const Outcome outcome = child.wait();
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  }
}

// The terminal turns each newline into "\r\n" on its way out, both in the echo of the typed
// "bob\n" and in what the shell prints. The outcome holds the whole screen, including the prompt
// that read_until has already returned.
TEST(TerminalSessionTest, HoldsADialogue) {
  TerminalSession session(shell("printf 'name? '; read x; echo \"got:$x\""));
  // Typing waits for the prompt; otherwise the terminal could echo "bob" ahead of it and the
  // expected text would come out in another order.
  EXPECT_EQ(session.read_until("name? "), "name? ");
  session.type("bob\n");
  const Outcome outcome = session.wait();
  EXPECT_EQ(outcome.out, "name? bob\r\ngot:bob\r\n") << outcome;
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
}

// The shell reads its own line of /proc/$$/stat. A session leader has its pid as session number,
// and it is in the foreground when the terminal's group, tpgid, is its own process group.
TEST(TerminalSessionTest, ChildLeadsASessionInTheForeground) {
  TerminalSession session(
      shell("read pid comm state ppid pgrp session tty tpgid rest < /proc/$$/stat;"
            "[ $pid = $session ] && [ $pgrp = $tpgid ] && [ -t 0 ] && [ -t 1 ]"
            " && echo yes"));
  const Outcome outcome = session.wait();
  EXPECT_EQ(outcome.out, "yes\r\n") << outcome;
}

// The keys go in as bytes, 0x03 and 0x1c. The terminal's line discipline makes signals of them for
// the foreground group and echoes them as ^C and ^\, so cat never receives them as input.
TEST(TerminalSessionTest, KeysSendSignalsToTheForeground) {
  struct Case {
    const char* key;
    const char* echo;
    int signal;
  } const cases[] = {
      {"\x03", "^C", SIGINT},
      {"\x1c", "^\\", SIGQUIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echo);
    Invocation invocation = command("/bin/cat");
    // SIGQUIT dumps core by default; a limit of 0 keeps a core file from being left behind.
    invocation.limits = {{RLIMIT_CORE, 0}};
    TerminalSession session(invocation);
    session.type(c.key);
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.signal, c.signal) << outcome;
    EXPECT_EQ(outcome.out, c.echo) << outcome;
  }
}

// Through its own pipe "err\n" arrives unchanged. On the terminal it gets the carriage return and
// lands in `out` after the first line, and `err` stays empty.
TEST(TerminalSessionTest, KeepsStandardErrorApartOrOnTheScreen) {
  struct Case {
    Stream err_kind;
    std::string out, err;
  } const cases[] = {
      {Stream::Pipe, "out\r\n", "err\n"},
      {Stream::Terminal, "out\r\nerr\r\n", ""},
  };
  for (const Case& c : cases) {
    Invocation invocation = shell("echo out; echo err >&2");
    invocation.stderr_kind = c.err_kind;
    TerminalSession session(invocation);
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.out, c.out) << outcome;
    EXPECT_EQ(outcome.err, c.err) << outcome;
  }
}

// The child ends without showing the text, so read_until has to notice the end instead of waiting
// on. The message quotes the screen with escapes, which is why the expected text holds backslashes
// before r and n.
TEST(TerminalSessionTest, ThrowsWhatItShowedWhenTextNeverComes) {
  TerminalSession session(shell("echo bye"));
  try {
    session.read_until("never");
    ADD_FAILURE() << "no Error thrown";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what())
                  .find("did not show \"never\" before it ended; after the previous "
                        "read it showed \"bye\\r\\n\""),
              std::string::npos)
        << error.what();
  }
}

// Needs the locale sources on the machine and is skipped, with the reason, where they cannot be
// compiled.
TEST(LocalesTest, CompilesGermanLocalesForLocpath) {
  std::string why;
  const std::optional<std::string>& locpath = shared_german_locale_dir(&why);
  if (!locpath) GTEST_SKIP() << why;
  const std::pair<const char*, const char*> cases[] = {{"de_DE.UTF-8", "UTF-8\n"}, {"de_DE", "ISO-8859-1\n"}};
  for (const auto& [name, charmap] : cases) {
    Invocation invocation = command("/usr/bin/locale", {"charmap"});
    invocation.env["LOCPATH"] = *locpath;
    invocation.env["LC_ALL"] = name;
    // As another user the child also proves that the directory of locales can be reached and read
    // without the rights of the test.
    invocation.unprivileged = true;
    const Outcome outcome = run(invocation);
    EXPECT_EQ(outcome.out, charmap) << outcome;
    // locale complains on standard error when it cannot set the requested locale, so silence
    // matters as much as the right charmap.
    EXPECT_EQ(outcome.err, "") << outcome;
  }
}

TEST(ReportReaderTest, ReadsAWholeReportOrOneCutAt1023BytesAndNothingElse) {
  // The module name contains a space on purpose: the parser must not end it at the first blank.
  const std::string head = "Exception EFOpenError in Modul set upVT bei 0040B79C.\n";
  // Long enough that head and message together exceed the limit. With a limit of 1023 the 54 bytes
  // of head leave 969 of the message; the same text cut one byte shorter is no report, as it has
  // neither a final newline nor the full length.
  const std::string long_message(kReportLimit, 'm');
  const struct {
    const char* name;
    std::string err;
    std::optional<std::string> message;  // nullopt: no report
  } cases[] = {
      {"whole", head + "Datei x. Permission denied.\n", "Datei x. Permission denied."},
      {"an empty message", head + "\n", ""},
      {"cut at 1023 bytes", (head + long_message).substr(0, kReportLimit),
       long_message.substr(0, kReportLimit - head.size())},
      {"cut elsewhere", (head + long_message).substr(0, kReportLimit - 1), std::nullopt},
      {"a third line", head + "x.\ny\n", std::nullopt},
      {"lower-case digits", "Exception EFOpenError in Modul setupVT bei 0040b79c.\nx.\n", std::nullopt},
      {"16 digits", "Exception EFOpenError in Modul setupVT bei 000000000040B79C.\nx.\n", std::nullopt},
      {"text before it", "x" + head + "x.\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Report> report = parse_report(c.err);
    // An ASSERT, because the lines below dereference both optionals and rely on their agreeing.
    ASSERT_EQ(report.has_value(), c.message.has_value());
    if (!report) continue;
    EXPECT_EQ(report->class_name, "EFOpenError");
    EXPECT_EQ(report->module, "set upVT");
    EXPECT_EQ(report->address, "0040B79C");
    EXPECT_EQ(report->message, *c.message);
    // A whole report can be put together again from its parts, byte for byte. A cut one has lost
    // its end and cannot.
    if (c.err.back() == '\n') {
      EXPECT_EQ(report_text(report->class_name, report->module, report->address, report->message), c.err);
    }
  }
}

// Every byte that a traced write took comes back from the log, whichever
// way strace writes strings (octal and C escapes, -x, -xx), and so does
// the file of its descriptor, whose name strace escapes too; a string cut
// at -s says so.
TEST(TracedCallsTest, GiveBackEveryByteAndFileAsWritten) {
  // Without a usable strace there is nothing to test; strace_path gives the reason for the skip.
  std::string why;
  if (!strace_path(&why)) GTEST_SKIP() << why;
  const TempDir dir;
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  // Adds NUL before '0' and byte 1 before '7', where a short octal escape would swallow the digit,
  // then a quote and a backslash. The literals are split for the same reason: "\00" would be a
  // single byte. The total is 256 + 6 = 262 bytes.
  bytes += "\0"s + "0\1" + "7\"\\";  // octal escapes before digits
  // The name is full of characters that also separate or quote things in a line of strace's log:
  // comma, blank, '>', quote and backslash.
  const std::string out = dir / "out, 1>\"x\\";
  const struct {
    std::vector<std::string> options;
    std::size_t shown;
  } cases[] = {{{}, bytes.size()}, {{"-x"}, bytes.size()}, {{"-xx"}, bytes.size()}, {{"-xx", "-s", "5"}, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Invocation cat = command("/bin/cat");
    cat.input = bytes;
    cat.stdout_kind = Stream::Path;
    cat.stdout_path = out;
    // -y makes strace print the file behind each descriptor, and the large -s keeps the strings
    // whole. The options of the case come after these, so in the last one its "-s 5" takes effect.
    std::vector<std::string> options = {"-y", "-s", "100000", "-e", "trace=write"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Outcome outcome = run(under_strace(cat, options, dir / "log"));
    ASSERT_EQ(outcome.exit_status, 0) << outcome;
    std::vector<TracedCall> writes;
    // Picks the calls by the file of their first argument, so a write to some other descriptor
    // does not count.
    for (const TracedCall& call : traced_calls(dir / "log")) {
      if (!call.arguments.empty() && call.arguments[0].file == out) writes.push_back(call);
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, "write");
    ASSERT_EQ(writes[0].arguments.size(), 3u);
    EXPECT_EQ(writes[0].arguments[1].bytes, bytes.substr(0, c.shown));
    EXPECT_EQ(writes[0].arguments[1].cut, c.shown < bytes.size());
    // The result is the full 262 even where the log shows 5 bytes of the string: cutting concerns
    // the log and not the call.
    EXPECT_EQ(writes[0].result, static_cast<long long>(bytes.size()));
  }
}

TEST(TempDirTest, RemovesEverythingEvenWithoutPermissions) {
  // Outlives the TempDir in the inner block, so the test can look for the directory after the
  // destructor has run.
  std::string path;
  {
    const TempDir dir;
    path = dir.path();
    EXPECT_EQ(file_mode(path), 0755u);
    make_dir(dir / "locked");
    write_file(dir / "locked/file", "bytes", 0600);
    make_symlink("nowhere", dir / "locked/dangling");
    EXPECT_EQ(read_file(dir / "locked/file"), "bytes");
    EXPECT_EQ(file_mode(dir / "locked/file"), 0600u);
    EXPECT_TRUE(path_exists(dir / "locked/dangling"));
    // file_mode follows the link and finds nothing, while path_exists looked at the link itself.
    EXPECT_EQ(file_mode(dir / "locked/dangling"), std::nullopt);
    // Comes last, as the checks above need to search the directory. With mode 0 a user other than
    // root can neither list nor empty it, so the destructor has to restore permissions before it
    // removes anything.
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(path_exists(path));
}

}  // namespace
}  // namespace harness
