// setupVT: sets Vorlanta up to work with an installed Kylix 3.
#include <clocale>

#include "base/error_boundary.h"
#include "base/failure_texts.h"
#include "base/out_of_memory.h"
#include "base/signal_hooks.h"
#include "setup/ending.h"
#include "setup/run.h"

int main(int argc, char** argv) {
  using namespace setupvt;
  report_errors_that_cannot_travel();
  std::setlocale(LC_ALL, "");
  reporting_errors(
      [&] {
        arm_out_of_memory();
        failure_texts::prepare();
        signal_hooks::install(end_where_it_stands);
        run_setup(argc > 0 ? argv[0] : nullptr);
        // A keyboard signal that came after the last line still counts; one
        // that comes from here on is ignored.
        signal_hooks::stop_converting();
        signal_hooks::raise_if_pending();
      },
      report_and_end);
  end_process(0);
}
