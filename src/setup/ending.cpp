#include "setup/ending.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/signal_hooks.h"
#include "setup/failure_report.h"

namespace setupvt {

void end_process(int status, const Exception* error) {
  signal_hooks::uninstall();
  // Console output holds nothing: every statement handed its bytes over.
  const auto* external = dynamic_cast<const EExternal*>(error);
  if (external != nullptr && external->signal() != 0) kill(getpid(), external->signal());
  std::exit(status);
}

void report_and_end(const Exception& error) {
  signal_hooks::stop_converting();
  write_failure_report(error);
  end_process(1, &error);
}

}  // namespace setupvt
