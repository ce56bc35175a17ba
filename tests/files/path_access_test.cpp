// The walk by which root opens the run's files: root's own links in root's
// own directories lead where the kernel's walk leads, every other link is
// refused, and an ordinary user's calls are the plain ones.
#include "files/path_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness/error.h"
#include "harness/fd.h"
#include "harness/files.h"

namespace setupvt {
namespace {

constexpr uid_t kOther = 65534;

// What an open or a stat came to: the file it reached, or its errno.
struct Result {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Result& other) const {
    return error == other.error && device == other.device && inode == other.inode;
  }
};

std::ostream& operator<<(std::ostream& os, const Result& result) {
  if (result.error != 0) return os << std::strerror(result.error);
  return os << "file " << result.device << ":" << result.inode;
}

Result opened(int fd) {
  Result result;
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  const harness::UniqueFd owned(fd);
  struct stat status;
  if (fstat(fd, &status) != 0) harness::throw_errno("fstat");
  result.device = status.st_dev;
  result.inode = status.st_ino;
  return result;
}

Result statted(int status_result, const struct stat& status) {
  if (status_result != 0) return Result{errno, 0, 0};
  return Result{0, status.st_dev, status.st_ino};
}

// Runs the test body in `directory` and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::string& directory) {
    if (!getcwd(old_, sizeof old_)) harness::throw_errno("getcwd");
    if (chdir(directory.c_str()) != 0) harness::throw_errno("chdir " + directory);
  }
  ~InDirectory() {
    if (chdir(old_) != 0) ADD_FAILURE() << "cannot go back to " << old_ << ": " << std::strerror(errno);
  }

 private:
  char old_[4096];
};

// The effective user is another one while it lives.
class AsOtherUser {
 public:
  AsOtherUser() {
    if (seteuid(kOther) != 0) harness::throw_errno("seteuid");
  }
  // A test process left as the other user would run every later test so.
  ~AsOtherUser() {
    if (seteuid(0) != 0) {
      std::perror("seteuid back to root");
      std::abort();
    }
  }
};

void give_away(const std::string& path) {
  if (lchown(path.c_str(), kOther, kOther) != 0) harness::throw_errno("lchown " + path);
}

class SafeOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the walk is root's";
  }
  harness::TempDir dir_;
};

// Root's own links, in root's own directories (0755), of every shape: the
// walk reaches what open reaches, or fails as open fails, from "/" and from
// the current directory.
TEST_F(SafeOpenTest, RootsOwnLinksLeadWhereTheKernelsWalkLeads) {
  harness::write_file(dir_ / "file", "file\n");
  harness::make_dir(dir_ / "dir");
  harness::write_file(dir_ / "dir/inner", "inner\n");
  const struct {
    const char* name;
    std::string target;
  } links[] = {
      {"to_file", "file"},
      {"to_dir", "dir"},
      {"up_and_back", "dir/../file"},
      {"absolute", dir_ / "dir/inner"},
      {"chain", "to_file"},
      {"loop_a", "loop_b"},
      {"loop_b", "loop_a"},
      {"dangling", "missing"},
      {"dir_slash", "dir/"},
      {"file_slash", "file/"},
      {"through_link", "to_dir/inner"},
  };
  for (const auto& link : links) harness::make_symlink(link.target, dir_ / link.name);
  std::vector<std::string> paths = {
      "file",        "to_file",      "to_dir/inner",   "up_and_back", "absolute",
      "chain",       "loop_a",       "dangling",       "dir_slash",   "dir_slash/inner",
      "file_slash",  "through_link", "to_dir/../file", "to_dir/",     "./to_file",
      "dir//inner/", "missing/x",    "to_file/x",      ".",           "to_dir/.",
  };
  // At the limits: targets about as long as the first read of a target
  // takes, names as long as a name may be, and chains of as many links as
  // one walk follows, and one more.
  for (const std::size_t length : {255, 256, 257, 300}) {
    const std::string name = "target_of_" + std::to_string(length);
    harness::make_symlink("." + std::string(length - 5, '/') + "file", dir_ / name);  // ".////...file"
    paths.push_back(name);
  }
  harness::write_file(dir_ / std::string(255, 'n'), "long name\n");
  for (const std::size_t length : {255, 256}) {
    const std::string name = "name_of_" + std::to_string(length);
    harness::make_symlink(std::string(length, 'n'), dir_ / name);
    paths.push_back(name);
  }
  for (const int links_in_chain : {40, 41}) {
    const std::string chain = "chain" + std::to_string(links_in_chain) + "_";
    for (int i = 1; i <= links_in_chain; ++i) {
      const std::string next = i < links_in_chain ? chain + std::to_string(i + 1) : "file";
      harness::make_symlink(next, dir_ / chain + std::to_string(i));
    }
    paths.push_back(chain + "1");
  }
  const InDirectory in_sandbox(dir_.path());
  for (const std::string& relative : paths) {
    for (const std::string& path : {relative, dir_ / relative}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(opened(safe_open(path.c_str(), O_RDONLY, 0)), opened(::open(path.c_str(), O_RDONLY)));
      struct stat walked, plain;
      const int walked_result = safe_stat(path.c_str(), walked);
      EXPECT_EQ(statted(walked_result, walked), statted(::stat(path.c_str(), &plain), plain));
    }
  }
  // The system's own links in /proc: a descriptor's leads to what it holds,
  // even where no path names that any more.
  harness::write_file(dir_ / "removed", "removed\n");
  const harness::UniqueFd held(::open((dir_ / "removed").c_str(), O_RDONLY));
  ASSERT_TRUE(held);
  ASSERT_EQ(unlink((dir_ / "removed").c_str()), 0);
  const std::string descriptor = "/proc/self/fd/" + std::to_string(held.get());
  for (const std::string& path : {descriptor, descriptor + "/x", std::string("/proc/self/cwd/to_dir/inner")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(opened(safe_open(path.c_str(), O_RDONLY, 0)), opened(::open(path.c_str(), O_RDONLY)));
  }
  // A create through root's dangling link makes its target, as open does.
  const harness::UniqueFd created(safe_open("dangling", O_WRONLY | O_CREAT | O_TRUNC, 0600));
  EXPECT_TRUE(created);
  EXPECT_TRUE(harness::path_exists(dir_ / "missing"));
  EXPECT_EQ(opened(safe_open("/", O_RDONLY, 0)), opened(::open("/", O_RDONLY)));
  EXPECT_EQ(opened(safe_open("", O_RDONLY, 0)).error, ENOENT);
}

// A path of 4096 bytes or more is refused whole, before any step, as the
// kernel refuses it, however short its names; one byte less is walked.
TEST_F(SafeOpenTest, PathsTooLongForTheKernelAreRefusedAsItRefusesThem) {
  harness::write_file(dir_ / "file", "file\n");
  const InDirectory in_sandbox(dir_.path());
  for (const std::size_t length : {4095, 4096, 4097, 8192}) {
    const std::string path = "." + std::string(length - 5, '/') + "file";
    SCOPED_TRACE(std::to_string(path.size()) + " bytes");
    EXPECT_EQ(opened(safe_open(path.c_str(), O_RDONLY, 0)), opened(::open(path.c_str(), O_RDONLY)));
    struct stat walked, plain;
    const int walked_result = safe_stat(path.c_str(), walked);
    EXPECT_EQ(statted(walked_result, walked), statted(::stat(path.c_str(), &plain), plain));
  }
  EXPECT_EQ(opened(::open(("." + std::string(4091, '/') + "file").c_str(), O_RDONLY)).error, ENAMETOOLONG);
}

// Links that someone else planted, or could swap: refused wherever they
// stand, with EACCES, and a create through one makes nothing.
TEST_F(SafeOpenTest, EveryOtherLinkIsRefused) {
  harness::make_dir(dir_ / "secret", 0700);
  harness::write_file(dir_ / "secret/file", "root only\n", 0600);
  harness::make_dir(dir_ / "user");
  give_away(dir_ / "user");
  harness::make_dir(dir_ / "shared", 0777);
  harness::make_dir(dir_ / "group", 0775);
  harness::make_dir(dir_ / "sticky", 01777);
  harness::make_dir(dir_ / "own");
  // The user's links in the user's directory, and in root's.
  harness::make_symlink(dir_ / "secret/file", dir_ / "user/to_file");
  harness::make_symlink(dir_ / "secret/new", dir_ / "user/dangling");
  harness::make_symlink(dir_ / "secret", dir_ / "user/to_dir");
  for (const char* name : {"user/to_file", "user/dangling", "user/to_dir"}) give_away(dir_ / name);
  harness::make_symlink(dir_ / "secret/file", dir_ / "own/users_link");
  give_away(dir_ / "own/users_link");
  // Root's own links where others may write, or in the user's directory.
  for (const char* holder : {"shared", "group", "sticky", "user"}) {
    harness::make_symlink(dir_ / "secret/file", dir_ / holder + "/roots_link");
  }
  harness::write_file(dir_ / "user/plain", "the user's\n");

  const struct {
    const char* path;
    int flags;
  } refused[] = {
      {"user/to_file", O_RDONLY},
      {"user/to_file", O_WRONLY | O_CREAT | O_TRUNC},
      {"user/dangling", O_WRONLY | O_CREAT | O_TRUNC},
      {"user/dangling", O_RDWR | O_CREAT | O_TRUNC},
      {"user/to_dir/file", O_RDONLY},
      {"user/to_dir/new", O_WRONLY | O_CREAT | O_TRUNC},
      {"own/users_link", O_RDONLY},
      {"shared/roots_link", O_RDONLY},
      {"group/roots_link", O_RDONLY},
      {"sticky/roots_link", O_RDONLY},
      {"user/roots_link", O_RDONLY},
  };
  for (const auto& c : refused) {
    const std::string path = dir_ / c.path;
    SCOPED_TRACE(path + " with flags " + std::to_string(c.flags));
    EXPECT_EQ(opened(safe_open(path.c_str(), c.flags, 0666)).error, EACCES);
    struct stat status;
    EXPECT_EQ(statted(safe_stat(path.c_str(), status), status).error, EACCES);
  }
  EXPECT_FALSE(harness::path_exists(dir_ / "secret/new"));
  EXPECT_EQ(harness::read_file(dir_ / "secret/file"), "root only\n");
  // An exclusive create never follows a link at all.
  EXPECT_EQ(opened(safe_open((dir_ / "user/dangling").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)).error, EEXIST);
  // What is no link opens in whoever's directory it lies.
  EXPECT_EQ(opened(safe_open((dir_ / "user/plain").c_str(), O_RDONLY, 0)),
            opened(::open((dir_ / "user/plain").c_str(), O_RDONLY)));
}

// An ordinary user's calls are the plain ones: the user's own links are
// followed as open follows them.
TEST_F(SafeOpenTest, AnOrdinaryUsersLinksAreFollowedAsBefore) {
  harness::make_dir(dir_ / "user");
  give_away(dir_ / "user");
  harness::write_file(dir_ / "user/file", "the user's\n");
  give_away(dir_ / "user/file");
  harness::make_symlink("file", dir_ / "user/link");
  harness::make_symlink("new", dir_ / "user/dangling");
  give_away(dir_ / "user/link");
  give_away(dir_ / "user/dangling");
  const AsOtherUser other;
  EXPECT_EQ(opened(safe_open((dir_ / "user/link").c_str(), O_WRONLY, 0)),
            opened(::open((dir_ / "user/file").c_str(), O_WRONLY)));
  const harness::UniqueFd created(safe_open((dir_ / "user/dangling").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_TRUE(created);
  EXPECT_TRUE(harness::path_exists(dir_ / "user/new"));
}

}  // namespace
}  // namespace setupvt
