/*
 * Answers questions about a path with stat and euidaccess.
 */
#include "files/path_tests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace setupvt {
namespace {
// c_str() ends at the first NUL for the system, so a shorter strlen means a cut path.
bool holds_nul(const std::string& path) { return std::strlen(path.c_str()) != path.size(); }
}  // namespace

bool directory_test(const std::string& path) {
  struct stat status;
  return !holds_nul(path) && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool existence_test(const std::string& path) {
  return !holds_nul(path) && euidaccess(path.c_str(), F_OK) == 0;
}

}  // namespace setupvt
