// The failure report and the end of the process, end to end: each way a run
// can end, the module name that argument 0 gives, the addresses that tell the
// failing statements apart, memory exhaustion, and the report's texts in the
// locale's code set.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "harness/emulation.h"
#include "harness/files.h"
#include "harness/locales.h"
#include "harness/process.h"
#include "harness/run_model.h"
#include "harness/strace.h"
#include "setup/report_fixture.h"

namespace setupvt_test {
namespace {

using harness::ended_in;
using harness::Invocation;
using harness::ModeledRun;
using harness::Outcome;
using harness::run_modeled;
using harness::RunLeft;
using harness::Stream;

// Runs the program with standard output on a FIFO whose only reader goes
// away once the prompt has come, SIGPIPE ignored: from then on every write
// to standard output fails with EPIPE. `*before` gets what the reader read.
Outcome run_reader_gone_after_prompt(Invocation invocation, const std::string& fifo, std::string* before) {
  harness::make_fifo(fifo);
  harness::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) harness::throw_errno("open " + fifo);
  invocation.stdout_kind = Stream::Path;
  invocation.stdout_path = fifo;
  invocation.ignored_signals.push_back(SIGPIPE);
  const std::string answer = invocation.input;
  invocation.input.clear();
  harness::Child child(invocation);
  if (!harness::wait_until_reading_standard_input(child.pid()))
    throw harness::Error("the program never waited for its answer");
  before->clear();
  char buffer[4096];
  for (ssize_t n; (n = read(reader.get(), buffer, sizeof buffer)) > 0;) before->append(buffer, n);
  reader.reset();
  child.write_input(answer);
  return child.wait();
}

// `invocation` with standard output the file `out`, under strace, which
// makes the `nth` write to that file fail with `error` (an errno name).
Invocation with_failing_write(Invocation invocation, const std::string& out, int nth, const std::string& error) {
  invocation.stdout_kind = Stream::Path;
  invocation.stdout_path = out;
  return harness::under_strace(invocation, {"-P", out, "-e", "trace=write", "-e",
                                            "inject=write:error=" + error + ":when=" + std::to_string(nth)});
}

Invocation with_stdout_closed(Invocation invocation) {
  invocation.stdout_kind = Stream::Closed;
  return invocation;
}

// Removes the three files at the paths of `model`, so that the next run is
// a first one again.
void remove_files(const RunLeft& model) {
  for (const harness::FileLeft* file : {&model.start_script, &model.settings, &model.desktop_entry}) {
    unlink(file->path.c_str());
  }
}

// ---------------------------------------------------------------------------
// The ends of a run.

TEST(ReportTest, EachEndOfTheRunShowsWhatItMust) {
  const Sandbox sandbox;
  const auto before = sandbox.entries();
  // A device like /dev/full of the test's own.
  const harness::TempDir devices;
  const std::string full = devices / "full";
  std::string no_device;
  harness::make_device(full, harness::MemoryDevice::kFull, no_device);
  // Reference runs: the first statement of the run, and the read.
  const std::string first_line = harness::address_of(harness::run(with_stdout_closed(sandbox.invocation())).err);
  Invocation stdin_closed = sandbox.invocation();
  stdin_closed.stdin_kind = Stream::Closed;
  const std::string reading = harness::address_of(harness::run(stdin_closed).err);
  ASSERT_FALSE(first_line.empty());
  ASSERT_FALSE(reading.empty());

  // How a run that a stream ends before its first file ends in place of
  // the model's.
  struct End {
    std::string out, err;
    int exit_status;
    int signal;
  };
  struct Case {
    const char* name;
    std::function<void(Invocation&)> change;
    std::optional<End> end;  // nullopt: as the model says (a failed check)
  } const cases[] = {
      {"standard output closed", [](Invocation& i) { i.stdout_kind = Stream::Closed; },
       End{"", report_text("EInOutError", "setupVT", first_line, "E/A-Fehler 9."), 1, 0}},
      {"standard output on a full device",
       [&](Invocation& i) {
         i.stdout_kind = Stream::Path;
         i.stdout_path = full;
       },
       End{"", report_text("EInOutError", "setupVT", first_line, "E/A-Fehler 28."), 1, 0}},
      {"standard input closed", [](Invocation& i) { i.stdin_kind = Stream::Closed; },
       End{kDialogue, report_text("EInOutError", "setupVT", reading, "E/A-Fehler 9."), 1, 0}},
      {"standard input and standard error closed: the report is lost",
       [](Invocation& i) {
         i.stdin_kind = Stream::Closed;
         i.stderr_kind = Stream::Closed;
       },
       End{kDialogue, "", 1, 0}},
      {"reader gone, SIGPIPE ignored",
       [](Invocation& i) {
         i.stdout_kind = Stream::BrokenPipe;
         i.ignored_signals = {SIGPIPE};
       },
       End{"", report_text("EInOutError", "setupVT", first_line, "E/A-Fehler 32."), 1, 0}},
      {"reader gone", [](Invocation& i) { i.stdout_kind = Stream::BrokenPipe; }, End{"", "", -1, SIGPIPE}},
      {"failed directory check", [](Invocation& i) { i.input = "/nonexistent/kylix3\n"; }, std::nullopt},
      {"failed resbind check", [&](Invocation& i) { i.input = sandbox.vt() + "\n"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation invocation = sandbox.invocation();
    c.change(invocation);
    if (invocation.stdout_path == full && !no_device.empty()) {
      std::printf("left out: %s: %s\n", c.name, no_device.c_str());
      continue;
    }
    const ModeledRun ran = run_modeled(invocation);
    RunLeft wanted = ran.model;
    if (c.end) {  // every file as it was
      wanted = ran.before;
      wanted.out = c.end->out;
      wanted.err = c.end->err;
      wanted.exit_status = c.end->exit_status;
      wanted.signal = c.end->signal;
    }
    EXPECT_EQ(ran.left, wanted);
    EXPECT_EQ(sandbox.entries(), before);
  }
}

// A failed write shows the text of its I/O code where the code has one (in
// the C locale, each letter beyond ASCII as "?"), else its number. strace
// makes the first line's write fail with the error of that code.
TEST(ReportTest, IoErrorShowsTheTextOfItsCode) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  const Sandbox sandbox;
  const std::string first_line = harness::address_of(harness::run(with_stdout_closed(sandbox.invocation())).err);
  ASSERT_FALSE(first_line.empty());
  const struct {
    int code;
    const char* error;
  } cases[] = {
      {ENOENT, "ENOENT"},           {ESRCH, "ESRCH"},     {EIO, "EIO"},       {ENETDOWN, "ENETDOWN"},
      {ENETUNREACH, "ENETUNREACH"}, {EISCONN, "EISCONN"}, {ENOSPC, "ENOSPC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome outcome = harness::run(with_failing_write(sandbox.invocation(), sandbox.path("out"), 1, c.error));
    EXPECT_EQ(harness::read_file(sandbox.path("out")), "");
    EXPECT_EQ(outcome.err, report_text("EInOutError", "setupVT", first_line, harness::io_message(c.code))) << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
  }
}

// The reader of standard output is gone once the prompt has come: the run
// is the model's but for its lines after the prompt, which fail with the
// report in their place, and its status, 1 (a failed check's is 1 already).
void expect_lines_after_the_prompt_fail(const Sandbox& sandbox, const Invocation& invocation) {
  const RunLeft model = harness::one_run(invocation);
  std::string shown;
  const Outcome outcome = run_reader_gone_after_prompt(invocation, sandbox.path("out"), &shown);
  EXPECT_EQ(shown, kDialogue);
  const std::string address = harness::address_of(outcome.err);
  ASSERT_FALSE(address.empty()) << outcome;
  RunLeft wanted = model;
  wanted.out = "";  // standard output went to the reader, which read the dialogue alone
  wanted.err = report_text("EInOutError", "setupVT", address, "E/A-Fehler 32.");
  wanted.exit_status = 1;
  EXPECT_EQ(harness::left_by(outcome, model), wanted);
}

TEST(ReportTest, FailedClosingLineIsReportedAfterEveryFile) {
  const Sandbox sandbox;
  expect_lines_after_the_prompt_fail(sandbox, sandbox.invocation());
}

TEST(ReportTest, FailedLineOfACheckIsReportedInPlaceOfStatusOne) {
  const Sandbox sandbox;
  Invocation invocation = sandbox.invocation();
  invocation.input = "/nonexistent/kylix3\n";
  expect_lines_after_the_prompt_fail(sandbox, invocation);
}

// The settings file lies in a directory whose path is over 1,000 bytes long,
// and the user may not read it: the report is cut at 1,023 bytes, its final
// LF lost.
TEST(ReportTest, LongReportIsCutAt1023Bytes) {
  const Sandbox sandbox;
  std::string directory = sandbox.vt();
  for (char name = 'a'; name < 'f'; ++name) {
    directory += "/" + std::string(200, name);
    harness::make_dir(directory);
  }
  Invocation invocation = sandbox.invocation();
  invocation.unprivileged = true;
  Invocation from_deep_down = invocation;
  from_deep_down.argv0 = directory + "/setupVT";
  for (const Invocation& run : {invocation, from_deep_down}) {
    harness::write_file(harness::one_run(run).settings.path, "[Options]\n", 0200);
  }
  Sandbox::give_to_user(sandbox.vt());
  // The address, from the same failure with a short path.
  const Outcome reference = harness::run(invocation);
  const std::string address = harness::address_of(reference.err);
  ASSERT_FALSE(address.empty()) << reference;

  const ModeledRun ran = run_modeled(from_deep_down);
  const std::string whole = report_text(
      "EFOpenError", "setupVT", address,
      "Datei " + harness::settings_path_named(from_deep_down) + " kann nicht ge?ffnet werden. " + "Permission denied.");
  ASSERT_GT(whole.size(), 1023u);
  EXPECT_EQ(ran.left, ended_in(ran.model, harness::Step::kSettings, whole.substr(0, 1023), ran.before));
}

// ---------------------------------------------------------------------------
// Addresses.

// The failing statements: the first write, the prompt's, the read, the line
// of each check and the first closing line. strace makes the prompt's write
// fail, a reader that leaves after the prompt the lines after it.
TEST(ReportTest, EachStatementHasAnAddressOfItsOwnTheSameInEveryRun) {
  const Sandbox sandbox;
  harness::make_dir(sandbox.path("no-qt"));
  harness::make_dir(sandbox.path("no-qt/bin"));
  harness::write_file(sandbox.path("no-qt/bin/resbind"), "");
  const auto line_fails = [&](const std::string& answer) {
    std::string shown;
    return run_reader_gone_after_prompt(sandbox.invocation(answer + "\n"), sandbox.path("fifo"), &shown);
  };
  std::string no_strace;
  struct Statement {
    const char* name;
    std::function<Outcome()> fail;
    const char* message;
  } const statements[] = {
      {"first empty line", [&] { return harness::run(with_stdout_closed(sandbox.invocation())); }, "E/A-Fehler 9."},
      {"prompt",
       [&] {
         const Outcome outcome =
             harness::run(with_failing_write(sandbox.invocation(), sandbox.path("out"), 4, "EPIPE"));
         EXPECT_EQ(harness::read_file(sandbox.path("out")), "\n\n" + harness::kBanner + "\n");
         return outcome;
       },
       "E/A-Fehler 32."},
      {"read of the answer",
       [&] {
         Invocation invocation = sandbox.invocation();
         invocation.stdin_kind = Stream::Closed;
         return harness::run(invocation);
       },
       "E/A-Fehler 9."},
      {"line of the directory check", [&] { return line_fails("/nonexistent"); }, "E/A-Fehler 32."},
      {"line of the resbind check", [&] { return line_fails(sandbox.vt()); }, "E/A-Fehler 32."},
      {"line of the Qt library check", [&] { return line_fails(sandbox.path("no-qt")); }, "E/A-Fehler 32."},
      {"first closing line", [&] { return line_fails(sandbox.kylix()); }, "E/A-Fehler 32."},
  };
  std::set<std::string> seen;
  for (const Statement& statement : statements) {
    SCOPED_TRACE(statement.name);
    if (statement.name == std::string("prompt") && !harness::strace_path(&no_strace)) continue;
    std::string addresses[2];
    for (std::string& address : addresses) {
      unlink(sandbox.path("fifo").c_str());
      const Outcome outcome = statement.fail();
      address = harness::address_of(outcome.err);
      ASSERT_FALSE(address.empty()) << outcome;
      EXPECT_EQ(outcome.err, report_text("EInOutError", "setupVT", address, statement.message)) << outcome;
      EXPECT_EQ(outcome.exit_status, 1) << outcome;
    }
    EXPECT_EQ(addresses[0], addresses[1]);
    EXPECT_TRUE(seen.insert(addresses[0]).second) << addresses[0] << " is another statement's address";
  }
  if (!no_strace.empty()) GTEST_SKIP() << "the prompt's statement was left out: " << no_strace;
}

// The program is position-independent, and its addresses change from run to
// run; the report shows the offset in the program plus 0x00400000, on both
// builds. So the address less that base lies in the program's code, as its
// file's program headers place it.
TEST(ReportTest, AddressIsTheStatementsOffsetInTheProgramPlusAFixedBase) {
  const std::optional<std::string> elf = harness::read_file(harness::program_path());
  ASSERT_TRUE(elf && elf->size() >= sizeof(Elf64_Ehdr));
  const auto in_code = [&](auto header, auto segment, std::uint64_t offset) {
    std::memcpy(&header, elf->data(), sizeof header);
    EXPECT_EQ(header.e_type, ET_DYN) << "not a position-independent program";
    bool found = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      std::memcpy(&segment, elf->data() + header.e_phoff + i * sizeof segment, sizeof segment);
      found = found || (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && offset >= segment.p_vaddr &&
                        offset < segment.p_vaddr + segment.p_memsz);
    }
    return found;
  };
  const Sandbox sandbox;
  const std::string address = harness::address_of(harness::run(with_stdout_closed(sandbox.invocation())).err);
  ASSERT_FALSE(address.empty());
  const std::uint64_t shown = std::stoull(address, nullptr, 16);
  ASSERT_GE(shown, 0x00400000u);
  const bool found = harness::program_is_32_bit() ? in_code(Elf32_Ehdr{}, Elf32_Phdr{}, shown - 0x00400000)
                                                  : in_code(Elf64_Ehdr{}, Elf64_Phdr{}, shown - 0x00400000);
  EXPECT_TRUE(found) << address << " less 00400000 is not in the code of " << harness::program_under_test();
}

// ---------------------------------------------------------------------------
// The module name.

TEST(ReportTest, ModuleIsTheFileNameThatArgumentZeroGives) {
  const Sandbox sandbox;
  harness::make_dir(sandbox.path("bin"));
  harness::make_symlink(harness::program_path(), sandbox.path("bin/setupVT"));
  harness::make_symlink(harness::program_path(), sandbox.path("bin/installer"));
  const std::string address = harness::address_of(harness::run(with_stdout_closed(sandbox.invocation())).err);
  ASSERT_FALSE(address.empty());

  struct Case {
    const char* name;
    std::function<void(Invocation&)> start;
    std::string module;
  } const cases[] = {
      {"./setupVT",
       [&](Invocation& i) {
         i.cwd = sandbox.path("bin");
         i.argv0 = "./setupVT";
       },
       "setupVT"},
      {"absolute path", [&](Invocation& i) { i.argv0 = sandbox.path("bin/setupVT"); }, "setupVT"},
      {"found through PATH",
       [&](Invocation& i) {
         i.env["PATH"] = sandbox.path("bin") + ":/usr/bin:/bin";
         i.argv0 = "setupVT";
       },
       "setupVT"},
      {"symbolic link named installer",
       [&](Invocation& i) {
         i.program = sandbox.path("bin/installer");
         i.cwd = sandbox.path("bin");
         i.argv0 = "./installer";
       },
       "installer"},
      // The kernel starts a program given no arguments with one empty one.
      {"empty argument vector",
       [](Invocation& i) {
         i.argv0.reset();
         i.empty_argv = true;
       },
       ""},
      {"empty argument 0", [](Invocation& i) { i.argv0 = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation invocation = with_stdout_closed(sandbox.invocation());
    invocation.program = sandbox.path("bin/setupVT");
    c.start(invocation);
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.err, report_text("EInOutError", c.module, address, "E/A-Fehler 9.")) << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
  }
}

// ---------------------------------------------------------------------------
// Memory exhaustion.

TEST(ReportTest, RefusedMemoryIsReportedAsOutOfMemory) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#else
  if (harness::program_is_emulated()) GTEST_SKIP() << harness::kEmulatorHoldsTheLimit;
  // Enough address space for the program to start and run; an answer at
  // least that long cannot fit, whatever the program's own needs.
  constexpr std::size_t kAddressSpace = 16 << 20;
  const Sandbox sandbox;
  Invocation invocation = sandbox.invocation();
  invocation.limits = {{RLIMIT_AS, kAddressSpace}};
  invocation.input = "/nonexistent\n";
  const ModeledRun control = run_modeled(invocation);
  ASSERT_EQ(control.left, control.model) << "the program does not run in " << kAddressSpace
                                         << " bytes of address space";

  // Through a pipe, and from a file of 64 MiB (cheaper to hand over).
  harness::write_file(sandbox.path("answer"), std::string(64 << 20, 'a'));
  std::string address;
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "64 MiB from a file" : "16 MiB through a pipe");
    if (from_file) {
      invocation.input.clear();
      invocation.stdin_kind = Stream::Path;
      invocation.stdin_path = sandbox.path("answer");
    } else {
      invocation.input = std::string(kAddressSpace, 'a');
    }
    const Outcome outcome = harness::run(invocation);
    if (address.empty()) address = harness::address_of(outcome.err);
    ASSERT_FALSE(address.empty()) << outcome.err;
    EXPECT_EQ(outcome.out, kDialogue);
    EXPECT_EQ(outcome.err, report_text("EOutOfMemory", "setupVT", address, "Zu wenig Arbeitsspeicher.")) << outcome.err;
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.signal, 0);
  }
#endif
}

// At every address-space limit from the smallest under which the program
// is loaded at all, the run succeeds or ends with the out-of-memory report
// and status 1: also where the C++ run-time has no memory left to make the
// error itself (its emergency reserve is made before main, and under the
// smallest limits it is not there).
TEST(ReportTest, EveryAddressSpaceLimitEndsInTheReportOrSuccess) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#else
  if (harness::program_is_emulated()) GTEST_SKIP() << harness::kEmulatorHoldsTheLimit;
  const Sandbox sandbox;
  const RunLeft first_run = harness::one_run(sandbox.invocation());
  // A first run under the limit, beside its model.
  const auto run_under = [&](rlim_t limit) {
    Invocation invocation = sandbox.invocation();
    invocation.limits = {{RLIMIT_AS, limit}};
    remove_files(first_run);
    return run_modeled(invocation);
  };
  // Not loaded: the loader's own failure (status 127, its message), or the
  // kernel's, which kills the process by SIGSEGV in its execve where the
  // program itself does not fit; nothing of the run either way.
  const auto not_loaded = [](const Outcome& outcome) {
    return outcome.out.empty() && !harness::parse_report(outcome.err) &&
           (outcome.exit_status == 127 || (outcome.signal == SIGSEGV && outcome.err.empty()));
  };
  constexpr rlim_t kStep = 4096;
  rlim_t limit = 1 << 20;
  while (not_loaded(run_under(limit).outcome) && limit < (64u << 20)) limit += 16 * kStep;
  while (limit > kStep && !not_loaded(run_under(limit - kStep).outcome)) limit -= kStep;
  ASSERT_LT(limit, 64u << 20) << "the program is never loaded";

  std::string address;
  rlim_t succeeded_at = 0;
  for (; succeeded_at == 0 || limit < succeeded_at + 64 * kStep; limit += kStep) {
    SCOPED_TRACE("address-space limit " + std::to_string(limit));
    const ModeledRun ran = run_under(limit);
    const Outcome& outcome = ran.outcome;
    if (outcome.exit_status == 0) {
      RunLeft wanted = ran.model;
      // Memory may run out in the desktop entry's step, which the run then
      // skips: the entry stands as the step left it, a start of the model's.
      const harness::FileLeft& entry = ran.left.desktop_entry;
      if (!entry.mode ||
          (entry.bytes && wanted.desktop_entry.bytes->compare(0, entry.bytes->size(), *entry.bytes) == 0)) {
        wanted.desktop_entry = entry;
      }
      EXPECT_EQ(ran.left, wanted);
      if (succeeded_at == 0) succeeded_at = limit;
      continue;
    }
    if (address.empty()) address = harness::address_of(outcome.err);
    ASSERT_EQ(outcome.err, report_text("EOutOfMemory", "setupVT", address, "Zu wenig Arbeitsspeicher.")) << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
  }
#endif
}

// The file-size limit (ulimit -f) fails the write that would pass it (EFBIG,
// I/O code 27) in whichever step makes it, and never ends the process by
// SIGXFSZ: console output on a file and the start script end the run with
// the report, the desktop entry is skipped. What went out below the limit
// stays.
TEST(ReportTest, FileSizeLimitFailsTheWriteNotTheProcess) {
  const Sandbox sandbox;
  const Invocation invocation = sandbox.invocation();
  const RunLeft first_run = harness::one_run(invocation);
  const std::string &script = *first_run.start_script.bytes, &entry = *first_run.desktop_entry.bytes;
  // Each limit cuts one write: halfway through the dialogue and through the
  // start script, and at the last byte of the desktop entry, which the files
  // written before it must fit below.
  const rlim_t in_the_dialogue = kDialogue.size() / 2, in_the_script = script.size() / 2,
               in_the_entry = entry.size() - 1;
  ASSERT_LT(std::max(script.size(), first_run.settings.bytes->size()), in_the_entry);
  // A file that a cut write created: its bytes up to the limit, its mode
  // the one it was created with, as the step never got to set its own.
  const auto cut = [&](const harness::FileLeft& file, rlim_t limit) {
    return harness::FileLeft{file.path, file.bytes->substr(0, limit), 0666 & ~invocation.umask};
  };
  const auto report = [](const ModeledRun& ran) {
    return harness::expected_report("EInOutError", "E/A-Fehler 27", ran.outcome.err);
  };
  struct Case {
    const char* name;
    rlim_t limit;
    bool console_on_a_file;
    std::function<RunLeft(const ModeledRun&)> left;  // what the run leaves, from the model's
  } const cases[] = {
      {"console output on a file", in_the_dialogue, true,
       [&](const ModeledRun& ran) {
         RunLeft ended = ended_in(ran.model, harness::Step::kStartScript, report(ran), ran.before);
         ended.out = "";  // standard output is the file, which holds what went out below the limit
         return ended;
       }},
      {"the start script", in_the_script, false,
       [&](const ModeledRun& ran) {
         RunLeft ended = ended_in(ran.model, harness::Step::kStartScript, report(ran), ran.before);
         ended.start_script = cut(ran.model.start_script, in_the_script);
         return ended;
       }},
      {"the desktop entry", in_the_entry, false,
       [&](const ModeledRun& ran) {
         RunLeft skipped = ran.model;
         skipped.desktop_entry = cut(ran.model.desktop_entry, in_the_entry);
         return skipped;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_files(first_run);
    Invocation limited = invocation;
    limited.limits = {{RLIMIT_FSIZE, c.limit}};
    if (c.console_on_a_file) {
      limited.stdout_kind = Stream::Path;
      limited.stdout_path = sandbox.path("out");
    }
    const ModeledRun ran = run_modeled(limited);
    EXPECT_EQ(ran.left, c.left(ran));
    if (c.console_on_a_file) {
      EXPECT_EQ(harness::read_file(sandbox.path("out")), kDialogue.substr(0, c.limit));
    }
  }
}

// ---------------------------------------------------------------------------
// The locale's code set.

struct LocaleCase {
  const char* name;
  const char* lc_all;
  bool compiled;         // one of the German locales, compiled for the test
  const char* u_umlaut;  // how the locale writes the letters
  const char* o_umlaut;
};

void PrintTo(const LocaleCase& locale, std::ostream* os) { *os << "LC_ALL=" << locale.lc_all; }

// The C library's text for `error` under the locale `name` (found through
// `locpath` unless that is empty); nullopt when there is no such locale. It
// is looked up in a process of its own, which ends without clean-up: the C
// library keeps some memory of a LOCPATH look-up until the process ends.
std::optional<std::string> c_library_text(int error, const char* name, const std::string& locpath) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) harness::throw_errno("pipe");
  harness::UniqueFd read_end(ends[0]);
  harness::UniqueFd write_end(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) harness::throw_errno("fork");
  if (pid == 0) {
    if (!locpath.empty()) setenv("LOCPATH", locpath.c_str(), 1);
    const locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
    if (locale == nullptr) _exit(1);
    const char* text = strerror_l(error, locale);
    _exit(write(write_end.get(), text, strlen(text)) == static_cast<ssize_t>(strlen(text)) ? 0 : 1);
  }
  write_end.reset();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

class ReportLocaleTest : public testing::TestWithParam<LocaleCase> {
 protected:
  void SetUp() override {
    if (GetParam().compiled) {
      std::string why;
      const auto& dir = harness::shared_german_locale_dir(&why);
      if (!dir) GTEST_SKIP() << "cannot compile the German locales: " << why;
      locpath_ = *dir;
    }
    const auto text = c_library_text(EACCES, GetParam().lc_all, locpath_);
    if (!text) GTEST_SKIP() << "no locale " << GetParam().lc_all << " on this system";
    permission_denied_ = *text;
  }

  Invocation in_locale(Invocation invocation) const {
    invocation.env["LC_ALL"] = GetParam().lc_all;
    if (!locpath_.empty()) invocation.env["LOCPATH"] = locpath_;
    return invocation;
  }

  std::string locpath_;
  std::string permission_denied_;
};

// The message of Ctrl+C at the prompt, and the template of the settings
// file's open error with the C library's text, when the settings file exists
// but the user may not read it.
TEST_P(ReportLocaleTest, ReportTextsAreInTheLocalesCodeSet) {
  const std::string signal = signal_address();
  ASSERT_FALSE(signal.empty());
  {
    SCOPED_TRACE("Ctrl+C");
    const Sandbox sandbox;
    harness::TerminalSession session(in_locale(sandbox.invocation()));
    session.read_until(harness::kPrompt);
    session.type("\x03");
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.err,
              report_text("EControlC", "setupVT", signal, std::string("Strg+C gedr") + GetParam().u_umlaut + "ckt."))
        << outcome;
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  }
  {
    SCOPED_TRACE("unreadable settings file");
    const Sandbox sandbox;
    Invocation invocation = sandbox.invocation();
    invocation.unprivileged = true;
    harness::write_file(harness::one_run(invocation).settings.path, "[Options]\n", 0200);
    Sandbox::give_to_user(sandbox.vt());
    // The address, from a run under the C locale.
    const ModeledRun reference = run_modeled(invocation);
    const std::string address = harness::address_of(reference.outcome.err);
    ASSERT_FALSE(address.empty()) << reference.outcome;
    unlink(reference.model.start_script.path.c_str());

    const ModeledRun ran = run_modeled(in_locale(invocation));
    EXPECT_EQ(ran.left, ended_in(ran.model, harness::Step::kSettings,
                                 report_text("EFOpenError", "setupVT", address,
                                             "Datei " + harness::settings_path_named(invocation) + " kann nicht ge" +
                                                 GetParam().o_umlaut + "ffnet werden. " + permission_denied_ + "."),
                                 ran.before));
    const std::string& settings = ran.model.settings.path;
    ASSERT_EQ(chmod(settings.c_str(), 0600), 0);  // so that its owner may read it back
    EXPECT_EQ(harness::read_file(settings), "[Options]\n");
    EXPECT_FALSE(harness::path_exists(ran.model.desktop_entry.path));
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, ReportLocaleTest,
                         testing::Values(LocaleCase{"C", "C", false, "?", "?"},
                                         LocaleCase{"C_UTF8", "C.UTF-8", false, "\xC3\xBC", "\xC3\xB6"},
                                         LocaleCase{"de_DE_UTF8", "de_DE.UTF-8", true, "\xC3\xBC", "\xC3\xB6"},
                                         LocaleCase{"de_DE_Latin1", "de_DE", true, "\xFC", "\xF6"}),
                         [](const testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace setupvt_test
