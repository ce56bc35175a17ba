/*
 * Puts the tool named in SETUPVT_WRAPPER in front of a run of the built program. The variable is
 * read anew on each call, and wrapped returns the invocation unchanged unless every check passes:
 * a tool is set, the program is the built one, the run's conditions allow a tool, and the name the
 * tool would get leads to the same file.
 */
#include "harness/wrapper.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness/error.h"
#include "harness/files.h"

namespace harness {
namespace {

std::vector<std::string> wrapper_words() {
  const char* setting = std::getenv("SETUPVT_WRAPPER");
  std::vector<std::string> words;
  std::istringstream in(setting != nullptr ? setting : "");
  // Splits at white space only; quotes have no effect, so no word can contain a space.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw Error("SETUPVT_WRAPPER: " + name + " is not on PATH");
}

bool is_built_program(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  return program == program_under_test() || program == program_path() ||
         program.substr(slash == std::string::npos ? 0 : slash + 1) == "setupVT";
}

// False where the tool itself would change what the program meets.
bool tool_can_reproduce(const Invocation& invocation) {
  if (invocation.empty_argv) return false;
  for (Stream kind : {invocation.stdin_kind, invocation.stdout_kind, invocation.stderr_kind}) {
    if (kind == Stream::Closed) return false;
  }
  for (const auto& [resource, value] : invocation.limits) {
    // These limits would bind the tool's own memory as well as the program's.
    if (resource == RLIMIT_AS || resource == RLIMIT_DATA || resource == RLIMIT_STACK) return false;
  }
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // stat follows links, so a link to the program counts as the program itself.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool under_wrapper() { return !wrapper_words().empty(); }

Invocation wrapped(const Invocation& invocation) {
  const std::vector<std::string> words = wrapper_words();
  if (words.empty() || !is_built_program(invocation.program) || !tool_can_reproduce(invocation)) return invocation;
  const std::string name = invocation.argv0.value_or(invocation.program);
  // The tool is given only this name to find the program by, and one without "/" does not say
  // where the file lies.
  if (name.find('/') == std::string::npos) return invocation;
  // A relative name is resolved as the child will see it: "./setupVT" with cwd "/t/vt" is checked
  // as "/t/vt/./setupVT".
  const std::string from_child = name[0] == '/' || invocation.cwd.empty() ? name : invocation.cwd + "/" + name;
  if (!same_file(from_child, invocation.program)) return invocation;

  Invocation tool = invocation;
  tool.program = on_path(words[0]);
  tool.argv0 = words[0];
  // With the words "tool -q" and the name "./setupVT", the arguments become "-q ./setupVT",
  // followed by the program's own.
  tool.args.assign(words.begin() + 1, words.end());
  tool.args.push_back(name);
  tool.args.insert(tool.args.end(), invocation.args.begin(), invocation.args.end());
  return tool;
}

}  // namespace harness
