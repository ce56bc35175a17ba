// A test-only build of the program's failure handling: main() as the
// program's, arming the same hooks with the same outlet, around a run that
// faults in code of its own (a store through a null pointer), where
// own_fault_test.cpp tells it to. It writes "cleaned up" on standard output
// when a clean-up on the fault's way runs, and "went on" when a run whose
// fault was discarded goes on.
//
//   own_fault in-a-destructor          the fault inside a destructor, which
//                                      may not throw, within a clean-up's
//                                      scope
//   own_fault discarded                a fault that can travel, within a
//                                      step whose failures are discarded
//   own_fault discarded-destructor     the fault inside a destructor within
//                                      such a step
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "base/error_boundary.h"
#include "base/failure_texts.h"
#include "base/out_of_memory.h"
#include "base/signal_hooks.h"
#include "setup/ending.h"

namespace {

// Faults on purpose; the undefined-behaviour checks must not catch it first.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void store_through_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}

struct FaultsWhenDestroyed {
  ~FaultsWhenDestroyed() { store_through_null(); }
};

// Its result is not looked at: the test reads what reached the pipe.
void say(const char* text) {
  const ssize_t written = ::write(1, text, std::strlen(text));
  static_cast<void>(written);
}

void fault_in_a_destructor() {
  const setupvt::OnError clean_up([] { say("cleaned up\n"); });
  const FaultsWhenDestroyed faulty;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace setupvt;
  report_errors_that_cannot_travel();
  std::setlocale(LC_ALL, "");
  const char* what = argc > 1 ? argv[1] : "";
  reporting_errors(
      [&] {
        arm_out_of_memory();
        failure_texts::prepare();
        signal_hooks::install(end_where_it_stands);
        if (std::strcmp(what, "in-a-destructor") == 0) fault_in_a_destructor();
        if (std::strcmp(what, "discarded") == 0) discarding_errors([] { store_through_null(); });
        if (std::strcmp(what, "discarded-destructor") == 0) discarding_errors(fault_in_a_destructor);
        say("went on\n");
      },
      report_and_end);
  end_process(0);
}
