/*
 * Opens a pseudo-terminal, starts the program on one side and plays the user on the other: what
 * the program writes is gathered as the screen, and typed bytes are queued as its keyboard. The
 * constructor makes the one Running object that the other methods work through. Reading only moves
 * the mark consumed_ through the gathered text, so read_until begins where the last match ended,
 * while shown() and the final outcome keep the whole screen.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "harness/emulation.h"
#include "harness/process.h"
#include "harness/running.h"
#include "harness/wrapper.h"

namespace harness {
namespace {

using detail::Clock;

// A console as `stty sane` leaves it: canonical input with echo, the usual
// control characters, LF shown as CR LF, 80 columns by 24 lines.
void make_sane(int terminal) {
  termios t;
  if (tcgetattr(terminal, &t) != 0) throw_errno("tcgetattr");
  t.c_iflag |= ICRNL | IXON;
  // IGNCR would drop a typed CR before ICRNL could turn it into the LF that ends a line.
  t.c_iflag &= ~(INLCR | IGNCR);
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
  // With NOFLSH off, an interrupt key discards queued input and output, which type() allows for.
  t.c_lflag &= ~(NOFLSH | TOSTOP | ECHONL);
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = 0x1c;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VEOF] = 0x04;
  t.c_cc[VSUSP] = 0x1a;
  if (tcsetattr(terminal, TCSANOW, &t) != 0) throw_errno("tcsetattr");
  const winsize size = {24, 80, 0, 0};
  if (ioctl(terminal, TIOCSWINSZ, &size) != 0) throw_errno("TIOCSWINSZ");
}

}  // namespace

TerminalSession::TerminalSession(const Invocation& inv) {
  UniqueFd master = detail::above_std(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 || ptsname_r(master.get(), name, sizeof name) != 0)
    throw_errno("pseudo-terminal");
  UniqueFd terminal = detail::above_std(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "open pseudo-terminal");
  // Done before the program starts, so that its first output is already translated and its first
  // read is by lines.
  make_sane(terminal.get());
  if (inv.unprivileged && geteuid() == 0 && fchown(terminal.get(), kUnprivilegedId, -1) != 0)
    throw_errno("chown pseudo-terminal");

  detail::StdStreams streams;
  streams.child[0].fd = streams.child[1].fd = terminal.get();
  // Standard error on the terminal becomes part of the screen, in the order written, and has no
  // output of its own.
  if (inv.stderr_kind == Stream::Terminal) {
    streams.child[2].fd = terminal.get();
  } else {
    streams.set(2, inv.stderr_kind, inv.stderr_path);
  }
  running_ = std::make_unique<detail::Running>(wrapped(inv), streams.child, terminal.get());
  terminal.reset();  // the terminal's other side ends with the child's copies

  // Input and output each own a descriptor of the same master, so closing one leaves the other
  // open.
  UniqueFd keyboard = detail::above_std(fcntl(master.get(), F_DUPFD_CLOEXEC, 3), "dup");
  if (fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0 || fcntl(keyboard.get(), F_SETFL, O_NONBLOCK) != 0)
    throw_errno("fcntl O_NONBLOCK");
  running_->set_input(std::move(keyboard));
  screen_ = running_->add_output(std::move(master), "terminal");
  if (streams.harness_end[2]) err_ = running_->add_output(std::move(streams.harness_end[2]), "standard error");
}

TerminalSession::~TerminalSession() = default;

pid_t TerminalSession::pid() const { return running_->pid(); }

const std::string& TerminalSession::shown() const { return running_->output(screen_); }

std::string TerminalSession::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  std::size_t found = std::string::npos;
  const auto seen = [&] {
    found = shown().find(text, consumed_);
    return found != std::string::npos;
  };
  if (!running_->pump_until(seen, Clock::now() + timeout)) {
    running_->fail("did not show " + quoted(text) +
                   (running_->reaped() ? " before it ended" : " within " + std::to_string(timeout.count()) + " ms") +
                   "; after the previous read it showed " + quoted(std::string_view(shown()).substr(consumed_)));
  }
  // With consumed_ at 10 and a two-byte text found at 14, end is 16: bytes 10 to 15 are returned,
  // and the next search starts at 16.
  const std::size_t end = found + text.size();
  std::string part = shown().substr(consumed_, end - consumed_);
  consumed_ = end;
  return part;
}

void TerminalSession::type(std::string_view bytes) {
  // Take what the terminal holds for the screen first: an interrupt key
  // flushes what the program wrote but the screen has not yet taken.
  running_->pump_until([] { return false; }, Clock::now());
  running_->queue_input(bytes);
  // An empty queue means that the terminal took the bytes, not that the program has read them.
  if (!running_->pump_until([this] { return !running_->input_pending(); }, Clock::now() + kHang))
    running_->fail("did not take the typed " + quoted(bytes));
}

Outcome TerminalSession::wait(std::chrono::milliseconds timeout) {
  running_->finish(Clock::now() + timeout);
  Outcome outcome = running_->ending();
  outcome.out = shown();
  if (err_) outcome.err = running_->output(*err_);
  // Only the outcome's copies are edited, so shown() and consumed_ still agree.
  drop_emulator_line(outcome.out);
  drop_emulator_line(outcome.err);
  return outcome;
}

}  // namespace harness
