/*
 * Finds the directory in stages: the environment picks the file, the file is read whole under a
 * size cap, and its text is parsed line by line by shrinking string views. Each stage answers
 * nullopt for what it cannot use, and desktop_directory() then falls through to the default. The
 * parsing takes the text and the home directory as arguments and touches neither the environment
 * nor the disk.
 */
#include "files/desktop_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "base/file_descriptor.h"
#include "base/system_calls.h"
#include "files/path_access.h"
#include "files/paths.h"

namespace setupvt {
namespace {

constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
constexpr std::string_view kHomeVariable = "$HOME";
// Larger user-directories files are not read.
constexpr std::size_t kMaxFileSize = 64 * 1024;

void skip_spaces_and_tabs(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// On a mismatch `text` stays as it was, so a caller can try something else at the same place. A
// text shorter than `expected` is simply a mismatch, as substr clamps the length.
bool skip(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The directory that one line names, or nullopt when the line is not valid.
std::optional<std::string> directory_of_line(std::string_view line, std::string_view home) {
  skip_spaces_and_tabs(line);
  if (!skip(line, kKey)) return std::nullopt;
  skip_spaces_and_tabs(line);
  if (!skip(line, "=")) return std::nullopt;
  skip_spaces_and_tabs(line);
  if (!skip(line, "\"")) return std::nullopt;
  // With home /home/u, the rest /Music/" loses its quotation mark and last slash, then its leading
  // slash, and gives /home/u/Music. Without $HOME the slash is only looked at, not skipped, so it
  // stays part of the value.
  const bool in_home = skip(line, kHomeVariable);
  if (!in_home && (line.empty() || line.front() != '/')) return std::nullopt;
  // The opening mark is already skipped, so a line that never closes its value finds none here and
  // is rejected.
  const std::size_t end = line.rfind('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(0, end);
  if (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (!in_home) return std::string(value);
  while (!value.empty() && value.front() == '/') value.remove_prefix(1);
  return with_delimiter(std::string(home)).append(value);
}

// The bytes of the user-directories file at `path`, or nullopt when it is
// not one to read.
std::optional<std::string> read_user_dirs_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the file type is known
  // only after fstat.
  const FileDescriptor file(
      safe_open_from_roots_directory(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat status;
  // Asked of the descriptor, not the path, so the checks hold for the very file that is read
  // below.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<unsigned long long>(status.st_size) > kMaxFileSize) return std::nullopt;
  if (geteuid() == 0 && status.st_uid != 0) return std::nullopt;
  // One byte more than the limit tells a file that grew past it.
  std::string bytes(kMaxFileSize + 1, '\0');
  const ssize_t got = system_calls::read_fully(fd, bytes.data(), bytes.size(), system_calls::Interruption::kPoint);
  if (got < 0 || static_cast<std::size_t>(got) > kMaxFileSize) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

std::string user_dirs_file_path(const std::string& home) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') return with_delimiter(config_home) + "user-dirs.dirs";
  return with_delimiter(home) + ".config/user-dirs.dirs";
}

}  // namespace

std::optional<std::string> named_desktop_directory(std::string_view file, std::string_view home) {
  file = file.substr(0, file.find('\0'));
  std::optional<std::string> named;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    if (std::optional<std::string> directory = directory_of_line(file.substr(0, end), home)) {
      named = std::move(directory);
    }
    // A last line without LF gives npos, and npos + 1 would wrap to 0 and loop forever.
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
  }
  // Compared only after the loop, so a final line naming home also cancels a valid line before it.
  // "$HOME/" yields /home/u/, which equals /home/u once the slashes are dropped.
  if (named && without_trailing_slashes(*named) == without_trailing_slashes(home)) return std::nullopt;
  return named;
}

std::string desktop_directory() {
  const char* home_variable = std::getenv("HOME");
  const std::string home = home_variable != nullptr ? home_variable : "";
  if (!home.empty()) {
    if (const std::optional<std::string> file = read_user_dirs_file(user_dirs_file_path(home))) {
      if (std::optional<std::string> named = named_desktop_directory(*file, home)) return std::move(*named);
    }
  }
  return with_delimiter(home) + "Desktop";
}

}  // namespace setupvt
