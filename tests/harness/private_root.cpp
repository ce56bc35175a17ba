/*
 * Moves the test process into its own mount namespace and a throw-away root, where the machine's
 * top-level directories are bound and its symbolic links made anew. The constructor succeeds,
 * returns with a reason when the namespace is refused, or undoes its work and throws. leave() must
 * finish before root_ is destroyed, since a bind still in place would lead the removal into the
 * machine's directories.
 */
#include "harness/private_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness/error.h"

namespace harness {
namespace {

bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

PrivateRoot::PrivateRoot() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw_errno("getcwd");
  cwd_ = cwd;
  // Private propagation has to come before the first bind: with a shared root the binds would
  // appear in the machine's namespace too.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = std::string("a mount namespace of the test's own: ") + std::strerror(errno);
    return;
  }
  // The namespace's own copy of the machine's root, to come back to.
  machines_root_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!machines_root_) throw_errno("open /");
  try {
    DIR* top = opendir("/");
    if (top == nullptr) throw_errno("opendir /");
    std::vector<std::string> names;
    while (const dirent* entry = readdir(top)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(top);
    for (const std::string& name : names) {
      const std::string machines = "/" + name;
      const std::string own = root_ / name;
      struct stat status;
      if (lstat(machines.c_str(), &status) != 0) continue;
      if (S_ISLNK(status.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(machines.c_str(), target, sizeof target - 1);
        if (length < 0) throw_errno("readlink " + machines);
        make_symlink(std::string(target, static_cast<std::size_t>(length)), own);
      } else if (S_ISDIR(status.st_mode)) {
        make_dir(own);
        // Noted before the mount is tried, so no bind can be missed; leave() skips a name whose
        // mount failed.
        bound_.push_back(name);
        if (mount(machines.c_str(), own.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
          throw_errno("mount --rbind " + machines + " " + own);
      }  // a file of the machine's root directory is left out
    }
    if (chroot(root_.path().c_str()) != 0) throw_errno("chroot " + root_.path());
    entered_ = true;
    if (chdir(cwd_.c_str()) != 0) throw_errno("chdir " + cwd_);
  } catch (...) {
    // The destructor does not run when the constructor throws, but root_ is destroyed all the
    // same, so the binds must go first.
    leave();
    throw;
  }
}

void PrivateRoot::leave() {
  if (entered_ && (fchdir(machines_root_.get()) != 0 || chroot(".") != 0 || chdir(cwd_.c_str()) != 0)) {
    std::abort();  // removing the throw-away root would remove the machine's directories below it
  }
  entered_ = false;
  for (const std::string& name : bound_) {
    const std::string own = root_ / name;
    // Device and inode agree while the bind is in place; otherwise there is nothing to undo.
    if (!same_directory(own, "/" + name)) continue;
    umount2(own.c_str(), MNT_DETACH);
    if (same_directory(own, "/" + name)) std::abort();  // the same
  }
  bound_.clear();
}

PrivateRoot::~PrivateRoot() { leave(); }

}  // namespace harness
