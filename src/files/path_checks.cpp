/*
 * Asks the system about a path, once holds_nul has let it through.
 */
#include "files/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace setupvt {
namespace {

bool holds_nul(const std::string& path) {
  // For "a", NUL, "b" strlen gives 1 and size 3; the system would see only "a".
  if (std::strlen(path.c_str()) == path.size()) return false;
  errno = ENOENT;
  return true;
}

}  // namespace

bool path_is_directory(const std::string& path) {
  struct stat status;
  return !holds_nul(path) && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool path_exists(const std::string& path) { return !holds_nul(path) && euidaccess(path.c_str(), F_OK) == 0; }

}  // namespace setupvt
