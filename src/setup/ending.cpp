#include "setup/ending.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/error_boundary.h"
#include "base/held_signals.h"
#include "base/out_of_memory.h"
#include "base/signal_hooks.h"
#include "setup/failure_report.h"

namespace setupvt {
namespace {

std::terminate_handler g_runtime_handler = nullptr;

// The error whose end is under way, once one is, and whether its report
// has gone out.
const Exception* g_ending = nullptr;
bool g_reported = false;

[[noreturn]] void report_once_and_end(const Exception& error) {
  if (!g_reported) {
    g_reported = true;
    write_failure_report(error);
  }
  end_process(1, &error);
}

// Makes `error` the one whose end is under way; where one already is, that
// end goes on instead, and this never returns.
void begin_end(const Exception& error) {
  if (g_ending != nullptr) report_once_and_end(*g_ending);
  g_ending = &error;
  signal_hooks::stop_converting();
}

[[noreturn]] void on_terminate() {
  if (std::current_exception() == nullptr) report_and_end(out_of_memory_error());
  try {
    throw;
  } catch (const Exception& error) {
    end_where_it_stands(error);
  } catch (...) {
  }
  g_runtime_handler();
  std::abort();
}

}  // namespace

void end_process(int status, const Exception* error) {
  signal_hooks::uninstall();
  // Console output holds nothing: every statement handed its bytes over.
  const auto* external = dynamic_cast<const EExternal*>(error);
  if (external != nullptr && external->signal() != 0) {
    // Ended in its handler, a fault's signal is blocked there until now.
    const SignalMask signal = SignalMask{1} << (external->signal() - 1);
    change_signal_mask(SIG_UNBLOCK, &signal, nullptr);
    kill(getpid(), external->signal());
  }
  std::exit(status);
}

void report_and_end(const Exception& error) {
  begin_end(error);
  report_once_and_end(error);
}

void end_where_it_stands(const Exception& error) {
  begin_end(error);
  OpenCleanup::run_all();
  report_once_and_end(error);
}

void report_errors_that_cannot_travel() { g_runtime_handler = std::set_terminate(on_terminate); }

}  // namespace setupvt
