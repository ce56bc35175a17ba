// The options with which every program of a sanitized build starts, the
// built setupVT included: the tests run it with an environment of their own
// making, so ASAN_OPTIONS and UBSAN_OPTIONS of the test run never reach it.
// Options in the environment still come after these and win.
//
// - Any report ends the process by SIGABRT: an exit status of 1 would pass
//   for one of the program's own failures.
// - The program hooks SIGSEGV, SIGBUS, SIGFPE and SIGILL and turns them into
//   errors; the sanitizers leave those signals alone.
// - Reports go to files in SETUPVT_SANITIZER_LOG_DIR as well as ending the
//   process, so that a report from a child whose end a test does not look at
//   is still found (`make check` fails when the directory is not empty).
// - Leaks are looked for at exit. The program keeps its memory until the
//   end on purpose, but all of it stays reachable (from globals and from the
//   frames below the exit() call), and LeakSanitizer reports only what
//   nothing points to; a process that ends by a signal is not checked.
// - verify_asan_link_order=0: a test may preload a library that makes a
//   system call fail; with a shared sanitizer runtime (gcc) that library
//   comes first, which is harmless here.

#ifndef SETUPVT_SANITIZER_LOG_DIR
#error "SETUPVT_SANITIZER_LOG_DIR must name the directory for sanitizer reports"
#endif

#define SETUPVT_HANDS_OFF_SIGNALS \
  "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1"

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=1:detect_leaks=1:"
         "check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:"
         "verify_asan_link_order=0:" SETUPVT_HANDS_OFF_SIGNALS ":log_path=" SETUPVT_SANITIZER_LOG_DIR "/asan";
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1:" SETUPVT_HANDS_OFF_SIGNALS
         ":log_path=" SETUPVT_SANITIZER_LOG_DIR "/ubsan";
}

}  // extern "C"
