// setupVT: sets Vorlanta up to work with an installed Kylix 3.
#include <clocale>

#include "base/errors.h"
#include "base/failure_texts.h"
#include "base/out_of_memory.h"
#include "base/signal_hooks.h"
#include "setup/ending.h"
#include "setup/run.h"

int main(int argc, char** argv) {
  using namespace setupvt;
  std::setlocale(LC_ALL, "");
  try {
    arm_out_of_memory();
    failure_texts::prepare();
    signal_hooks::install();
    run_setup(argc > 0 ? argv[0] : nullptr);
    // A keyboard signal that came after the last line still counts; one
    // that comes from here on is ignored.
    signal_hooks::stop_converting();
    signal_hooks::raise_if_pending();
  } catch (const Exception& error) {
    take_up_error();
    report_and_end(error);
  }
  end_process(0);
}
