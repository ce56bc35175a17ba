/*
 * Builds a test's directory tree and the invocation that runs the program in it. Both take their
 * paths from the same accessors, and the constructor makes each directory before what goes into
 * it.
 */
#include "harness/sandbox.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "harness/error.h"

namespace harness {

Sandbox::Sandbox(Options options) : options_(std::move(options)) {
  // Settled before the first call of work(): from here on work() == vt() means that the run starts
  // beside the program.
  if (options_.work.empty()) options_.work = options_.vt;
  make_dir(kylix());
  make_dir(kylix() + "/bin");
  write_file(resbind(), "");
  write_file(qt_library(), "");
  make_dir(vt());
  make_symlink(program_path(), program());
  if (work() != vt()) make_dir(work());
  make_dir(home());
  make_dir(desktop());
  if (options_.for_user) {
    // vt() changes hands only where it is also work().
    for (const std::string& path : {work(), home(), desktop()}) give_to_user(path);
  }
}

Invocation Sandbox::invocation(std::string input) const {
  Invocation invocation;
  invocation.program = program();
  if (work() == vt()) invocation.argv0 = "./setupVT";
  invocation.cwd = work();
  invocation.env["HOME"] = home();
  invocation.input = std::move(input);
  return invocation;
}

std::set<std::string> Sandbox::entries() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) names.insert(entry.path().string());
  return names;
}

void Sandbox::give_to_user(const std::string& path) {
  if (geteuid() != 0) return;
  if (lchown(path.c_str(), unprivileged_uid(), unprivileged_gid()) != 0) throw_errno("lchown " + path);
}

}  // namespace harness
