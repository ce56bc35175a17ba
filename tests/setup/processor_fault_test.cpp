// Processor faults as users meet them. strace sends SIGSEGV, SIGBUS,
// SIGILL and SIGFPE from the kernel at one exact system call (as it returns,
// si_code SI_KERNEL, no fault address), every call in turn from the arming
// of the hooks to the last line of the run, of a first run and of a run
// that changes the settings file: a signal with no fault behind it, which
// the run takes up at its next interruption point. Then real faults, a
// store through a null pointer that the fault-injection library makes in
// place of a call of the C library, where no error can be raised.
//
// Each run ends with the report of the error its signal gives and by that
// signal, with nothing else on standard error, or, where the desktop
// entry's step takes the error up, with both closing lines and status 0; a
// new settings file is never left empty, and a settings file holds its old
// text or its new one, never anything between, with no journal left. A real
// fault in the C library is reported even within the desktop entry's step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"
#include "harness/strace.h"

namespace {

using harness::Invocation;
using harness::Outcome;

// A fault signal, and the report its fault gives under the C locale when it
// carries no fault of the processor's kind (strace's, from the kernel).
struct Fault {
  int signal;
  const char* name;
  const char* class_name;
  const char* message;  // a regular expression
};
constexpr const char* kViolation = "Zugriffsverletzung bei Adresse [0-9A-F]{8,16} beim Zugriff auf Adresse 00000000\\.";
const Fault kFaults[] = {
    {SIGSEGV, "SIGSEGV", "EAccessViolation", kViolation},
    {SIGBUS, "SIGBUS", "EAccessViolation", kViolation},
    {SIGILL, "SIGILL", "EPrivilege", "Privilegierte Anweisung\\."},
    {SIGFPE, "SIGFPE", "EInvalidOp", "Ung\\?ltige Gleitkommaoperation\\."},
};

// What is wrong with `outcome` for a run that a fault ended, which must end
// with the report of `class_name` whose message matches `message`, by
// `signal`, after what the whole run `shown` shows up to the fault; "" where
// nothing is.
std::string wrong_end(const Outcome& outcome, const std::string& shown, int signal, const std::string& class_name,
                      const std::string& message) {
  std::ostringstream why;
  if (outcome.signal != signal) why << "not ended by signal " << signal << "; ";
  const std::optional<harness::Report> report = harness::parse_report(outcome.err);
  if (!report || report->class_name != class_name || report->module != "setupVT" ||
      !std::regex_match(report->message, std::regex(message))) {
    why << "standard error is not the report of " << class_name << "; ";
  }
  if (shown.compare(0, outcome.out.size(), outcome.out) != 0) why << "standard output is not the run's; ";
  return why.str();
}

// One system call of a run, as strace counts it for inject=...:when=: the
// nth of its name; and whether it lies within the desktop entry's step.
struct Call {
  std::string name;
  int nth = 0;
  bool in_desktop_step = false;
};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The calls of the run that `log` (written with -y) shows from the arming of
// the hooks (the last of its rt_sigaction calls, which has SIGXFSZ ignored)
// to the write of its last line, that one included; the desktop entry's
// step lies between the last call on the settings file and the write of the
// first closing line.
std::vector<Call> armed_calls(const std::string& log) {
  const std::vector<harness::TracedCall> traced = harness::traced_calls(log);
  const auto writes = [](const harness::TracedCall& call, const std::string& line) {
    return call.name == "write" && call.arguments.size() > 1 && call.arguments[1].bytes &&
           call.arguments[1].bytes->compare(0, line.size(), line) == 0;
  };
  std::size_t settings_end = 0;
  for (std::size_t i = 0; i < traced.size(); ++i) {
    for (const harness::TracedCall::Argument& argument : traced[i].arguments)
      if (argument.file && ends_with(*argument.file, "/Vorlanta.ini")) settings_end = i;
  }
  std::map<std::string, int> counted;
  std::vector<Call> calls;
  bool armed = false, closing = false;
  for (std::size_t i = 0; i < traced.size(); ++i) {
    const harness::TracedCall& call = traced[i];
    const int nth = ++counted[call.name];
    closing = closing || writes(call, "Setup of Vorlanta");
    if (armed) calls.push_back({call.name, nth, i > settings_end && !closing});
    if (writes(call, "To start Vorlanta")) break;
    armed = armed || (call.name == "rt_sigaction" && !call.arguments.empty() && call.arguments[0].text == "SIGXFSZ");
  }
  return calls;
}

class ProcessorFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  }

  std::string settings() const { return paths_.settings; }
  std::string journal() const { return settings() + "-journal"; }
  std::string before() const { return "; by hand\n[Options]\nResbindLocation = /old/bin/resbind\n"; }
  // What a whole run leaves in the settings file, from none or from before().
  std::string after() const { return harness::settings_text("", sandbox_.resbind()); }

  // Back to the files before a run: none but the settings file of a
  // changing run.
  void reset(bool changing) const {
    for (const std::string& file : {paths_.start_script, paths_.desktop_entry, settings(), journal()})
      unlink(file.c_str());
    if (changing) harness::write_file(settings(), before());
  }

  Invocation run() const {
    Invocation invocation = sandbox_.invocation();
    invocation.limits = {{RLIMIT_CORE, 0}};
    return invocation;
  }

  // What is wrong with the settings file after a run ended by a fault; ""
  // where nothing is.
  std::string wrong_settings(bool changing) const {
    const std::optional<std::string> text = harness::read_file(settings());
    if (changing && text != before() && text != after()) return "the settings file is torn";
    if (!changing && text && text != after()) return text->empty() ? "a new settings file is left empty" : "torn";
    return "";
  }

  const harness::Sandbox sandbox_;
  const harness::RunPaths paths_ = harness::paths_of(run());
};

class FaultAtEveryCall : public ProcessorFaultTest, public testing::WithParamInterface<bool> {};

TEST_P(FaultAtEveryCall, EndsInItsReportAndByItsSignal) {
  const bool changing = GetParam();
  const std::string log = sandbox_.path("strace.log");
  reset(changing);
  const harness::ModeledRun clean = harness::run_modeled(run(), harness::under_strace(run(), {"-y"}, log));
  ASSERT_EQ(clean.left, clean.model);
  ASSERT_EQ(harness::read_file(settings()), after());
  const std::string& shown = clean.model.out;
  const std::vector<Call> calls = armed_calls(log);
  ASSERT_GT(calls.size(), 50u) << "the calls of the armed run not found in " << harness::read_file(log).value_or("");

  int runs = 0, discarded = 0;
  for (const Fault& fault : kFaults) {
    for (const Call& call : calls) {
      const std::string where = std::string(fault.name) + " at " + call.name + " #" + std::to_string(call.nth);
      reset(changing);
      const Outcome outcome = harness::run(harness::under_strace(
          run(), {"-e", "inject=" + call.name + ":signal=" + fault.name + ":when=" + std::to_string(call.nth)}));
      ++runs;
      const bool completed = call.in_desktop_step && outcome.exit_status == 0 && outcome.out == shown &&
                             outcome.err.empty() && harness::read_file(settings()) == after();
      discarded += completed ? 1 : 0;
      std::string why = completed ? "" : wrong_end(outcome, shown, fault.signal, fault.class_name, fault.message);
      why += wrong_settings(changing);
      if (harness::path_exists(journal())) why += "a journal is left; ";
      if (!why.empty()) ADD_FAILURE() << where << ": " << why << "\n" << outcome;
    }
  }
  std::printf("%d runs, each with a fault at one of %zu calls; %d discarded by the desktop entry's step\n", runs,
              calls.size(), discarded);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultAtEveryCall, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "ChangingRun" : "FirstRun");
});

// The fault-injection library's calls of one run, from its trace: each
// call's name, its nth of that name and its target.
struct LibraryCall {
  std::string name;
  long nth = 0;
  std::string target;
};
std::vector<LibraryCall> library_calls(const std::string& trace) {
  std::vector<LibraryCall> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string seq, name, nth, target;
    if (std::getline(fields, seq, '\t') && std::getline(fields, name, '\t') && std::getline(fields, nth, '\t') &&
        std::getline(fields, target, '\t'))
      calls.push_back({name, std::stol(nth), target});
  }
  return calls;
}

// Real faults where no error can be thrown, each a store through a null
// pointer in place of one call of the C library: the close of a
// descriptor's owner, a destructor, just after the new settings file is
// made (it goes again); the cut of a change that shrinks the file, a call
// the C library declares to throw nothing (the old bytes and length are put
// back); the copy of the desktop entry's descriptor (the step cannot
// discard it: the run ends with the report).
TEST_F(ProcessorFaultTest, RealFaultWhereNoErrorCanBeThrownIsReportedAfterItsCleanUps) {
  if (harness::fault_library().empty())
    GTEST_SKIP() << "needs the fault-injection library, which the sanitized build does not have";
  const std::string longer = "[Options]\nResbindLocation=/old/" + std::string(300, 'x') + "/bin/resbind\n\n";
  const struct {
    const char* name;
    std::optional<std::string> before;  // the settings file; none: a first run
    const char* call;
    // The call that faults: the first of its name after the one whose
    // target ends in `after_target`, or that one itself where it is `call`.
    const char* after_target;
    std::optional<std::string> left;  // the settings file after the run
  } cases[] = {
      {"the close of a directory after the new file is made", std::nullopt, "close", "Vorlanta.ini", std::nullopt},
      {"the cut of a shrinking change", longer, "ftruncate", "Vorlanta.ini", longer},
      {"the copy of the desktop entry's descriptor", std::nullopt, "dup3", "Vorlanta.desktop", after()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation invocation = run();
    invocation.env["LD_PRELOAD"] = harness::fault_library();
    invocation.env["FAULT_TRACE"] = sandbox_.path("trace");
    reset(false);
    if (c.before) harness::write_file(settings(), *c.before);
    const harness::ModeledRun clean = harness::run_modeled(invocation);
    ASSERT_EQ(clean.left, clean.model);
    long nth = 0;
    bool seen = false;
    for (const LibraryCall& call : library_calls(harness::read_file(sandbox_.path("trace")).value_or(""))) {
      const bool target =
          call.target.size() >= std::strlen(c.after_target) &&
          call.target.compare(call.target.size() - std::strlen(c.after_target), std::string::npos, c.after_target) == 0;
      if ((seen || target) && call.name == c.call && (seen || call.name != "close")) {
        nth = call.nth;
        break;
      }
      seen = seen || target;
    }
    ASSERT_GT(nth, 0) << "no " << c.call << " found in the trace";

    reset(false);
    if (c.before) harness::write_file(settings(), *c.before);
    invocation.env["FAULT_CALL"] = c.call;
    invocation.env["FAULT_NTH"] = std::to_string(nth);
    invocation.env["FAULT_SEGV"] = "1";
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(wrong_end(outcome, clean.model.out, SIGSEGV, "EAccessViolation",
                        "Zugriffsverletzung bei Adresse [0-9A-F]{8,16} beim Zugriff auf Adresse 00000000\\."),
              "")
        << outcome;
    EXPECT_EQ(harness::read_file(settings()), c.left);
  }
}

}  // namespace
