/*
 * Ends the process, with a failure report first where an error went uncaught or could not even be
 * made.
 */
#include "setup/ending.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/out_of_memory.h"
#include "base/signal_hooks.h"
#include "setup/failure_report.h"

namespace setupvt {
namespace {

std::terminate_handler g_runtime_handler = nullptr;

[[noreturn]] void on_terminate() {
  if (std::current_exception() == nullptr) report_and_end(out_of_memory_error());
  // The handler that set_terminate() returned; abort() keeps this function from returning should
  // that one do so.
  g_runtime_handler();
  std::abort();
}

}  // namespace

void end_process(int status, const Exception* error) {
  signal_hooks::uninstall();
  // Console output holds nothing: every statement handed its bytes over.
  const auto* external = dynamic_cast<const EExternal*>(error);
  // Sent only after the hooks are gone, so that they do not turn it into an error again. Without
  // an error the cast gives null and only the exit is left.
  if (external != nullptr && external->signal() != 0) kill(getpid(), external->signal());
  std::exit(status);
}

void report_and_end(const Exception& error) {
  signal_hooks::stop_converting();
  write_failure_report(error);
  end_process(1, &error);
}

void report_errors_that_cannot_be_made() { g_runtime_handler = std::set_terminate(on_terminate); }

}  // namespace setupvt
