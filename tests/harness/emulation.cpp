/*
 * Finds out whether the program under test runs through an i386 emulator, and adapts a run and its
 * output to that. The answer needs both a 32-bit program and an enabled binfmt_misc rule for i386
 * files; it is worked out once and kept for the life of the process. The other two functions ask
 * for it on each call, so natively the limit is a plain RLIMIT_AS and the text stays untouched.
 */
#include "harness/emulation.h"

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/error.h"
#include "harness/files.h"

namespace harness {
namespace {

constexpr const char* kBinfmt = "/proc/sys/fs/binfmt_misc";
// The start of an i386 ELF header as binfmt_misc shows a magic: class 1
// (32 bits), little-endian, version 1.
constexpr std::string_view kI386Magic = "magic 7f454c46010101";

bool i386_programs_go_to_an_emulator() {
  const std::optional<std::string> status = read_file(std::string(kBinfmt) + "/status");
  if (!status || status->rfind("enabled", 0) != 0) return false;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kBinfmt), closedir);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // These two are the controls of binfmt_misc itself, not rules.
    if (name == "." || name == ".." || name == "register" || name == "status") continue;
    const std::optional<std::string> rule = read_file(std::string(kBinfmt) + "/" + name);
    // A rule can be switched off alone, so its own first line counts too.
    if (rule && rule->rfind("enabled\n", 0) == 0 && rule->find(kI386Magic) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool program_is_emulated() {
  static const bool is = program_is_32_bit() && i386_programs_go_to_an_emulator();
  return is;
}

void limit_address_space(Invocation& invocation, rlim_t bytes) {
  if (program_is_emulated()) {
    invocation.env["QEMU_RESERVED_VA"] = std::to_string(bytes);
  } else {
    invocation.limits.push_back({RLIMIT_AS, bytes});
  }
}

void drop_emulator_line(std::string& text) {
  if (!program_is_emulated()) return;
  constexpr std::string_view kLine = "qemu: uncaught target signal ";
  const std::size_t at = text.rfind(kLine);
  // The message must start a line and, below, be the last one with its line end; the same words
  // elsewhere in the program's output stay.
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return;
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos || end + 1 != text.size()) return;
  text.erase(at);
}

}  // namespace harness
