// The settings file Vorlanta.ini as users meet it: the built program run in
// a sandbox of real directories, the file placed by argument 0, created with
// the creation mode, rewritten in place, refused with the exact failure
// report, and never lost when the disk or the file-size limit cuts its
// writing short. How the text itself is normalised is the concern of
// settings_text_test.cpp; here only what a real run shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files/settings_fixture.h"
#include "harness/emulation.h"
#include "harness/files.h"
#include "harness/process.h"

namespace {

using namespace settings_test;

// ---------------------------------------------------------------------------
// Where the file goes and what a run writes there.

TEST_F(SettingsFileTest, LiesInTheDirectoryThatArgumentZeroNames) {
  harness::make_dir(path("links"));
  harness::make_symlink(path("vt/setupVT"), path("links/setupVT"));
  Invocation through_path = started("/bin/sh", path("work"));
  through_path.args = {"-c", "exec setupVT"};
  through_path.env["PATH"] = path("vt") + ":/usr/bin:/bin";
  // What the shell runs: the program it found, by the bare name.
  Invocation found_by_the_shell = run_in_work();
  found_by_the_shell.argv0 = "setupVT";

  struct Case {
    const char* name;
    Invocation modeled;
    std::optional<Invocation> run;  // what starts it, where that is not the run itself
    std::string settings_directory;
  } const cases[] = {
      {"./setupVT in its own directory", started("./setupVT", path("vt")), std::nullopt, "vt"},
      {"by its absolute path from another directory", run_in_work(), std::nullopt, "vt"},
      {"as a bare name that the shell found through PATH", found_by_the_shell, through_path, "work"},
      {"through a symbolic link in another directory", started(path("links/setupVT"), path("work")), std::nullopt,
       "links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModeledRun ran = run_modeled(c.modeled, c.run.value_or(c.modeled));
    expect_success(ran);
    // The file lies in the directory the case names, and in none of the
    // others.
    const std::string settings = harness::reported_path(ran.model.settings.path);
    EXPECT_EQ(directory_of(settings), path(c.settings_directory));
    for (const std::string directory : {"vt", "work", "links"}) {
      if (directory == c.settings_directory) continue;
      const std::string elsewhere = path(directory) + "/" + name_of(settings);
      EXPECT_FALSE(harness::path_exists(elsewhere)) << elsewhere;
    }
    unlink(settings.c_str());
  }
}

TEST_F(SettingsFileTest, IsCreatedWithTheCreationModeLessTheUmask) {
  // For the Kylix directory /opt/kylix3/ a new file has 51 bytes.
  ASSERT_EQ(harness::settings_text("", "/opt/kylix3/bin/resbind").size(), 51u);
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{002}, mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    Invocation invocation = run_in_work();
    invocation.umask = mask;
    const ModeledRun ran = run_modeled(invocation);
    expect_success(ran);
    EXPECT_EQ(ran.left.settings.mode, 0666 & ~mask);
    unlink(ran.model.settings.path.c_str());
  }
}

TEST_F(SettingsFileTest, RewritesAnEmptyFileInPlaceKeepingItsOwnerAndMode) {
  harness::write_file(settings(), "", 0640);
  harness::Sandbox::give_to_user(settings());
  const struct stat before = status_of(settings());

  expect_success(run_modeled(run_in_work()));
  const struct stat after = status_of(settings());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, harness::unprivileged_uid());
  EXPECT_EQ(after.st_gid, harness::unprivileged_gid());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// The text a run leaves is the rules', which the golden files hold to texts
// written by hand: crlf_comments_and_blanks.ini is the first test's input,
// byte_order_mark_skipped.ini opens with a mark as the second's does.
TEST_F(SettingsFileTest, KeepsTheOtherSettingsInTheirNormalForm) {
  harness::write_file(settings(),
                      "; last saved by hand\r\n"
                      "\r\n"
                      "[General]\r\n"
                      "  Language = de\r\n"
                      "[ Options ]\r\n"
                      "ResbindLocation = /usr/local/kylix3/bin/resbind\r\n"
                      "Recent=/home/user/a.txt\r\n");
  expect_success(run_modeled(run_in_work()));
}

TEST_F(SettingsFileTest, SkipsAByteOrderMarkAndWritesNone) {
  harness::write_file(settings(), "\xEF\xBB\xBF[General]\r\nLanguage = de\r\n");
  expect_success(run_modeled(run_in_work()));
}

// A device at the settings path (through a symbolic link), one of the
// test's own like the system's: read no further than the size it claims,
// none: endless ones give a normal run, and a full one refuses the text.
// The address-space limit stops a run that would read without end (not
// under the sanitizers, whose shadow memory takes more). The device keeps
// its mode.
TEST_F(SettingsFileTest, DevicesAreReadForTheSizeTheyClaim) {
  struct Case {
    const char* name;
    harness::MemoryDevice device;
    bool refuses_writing;
  } const cases[] = {{"like /dev/zero", harness::MemoryDevice::kZero, false},
                     {"like /dev/urandom", harness::MemoryDevice::kRandom, false},
                     {"like /dev/null", harness::MemoryDevice::kNull, false},
                     {"like /dev/full", harness::MemoryDevice::kFull, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = path("device");
    std::string why;
    if (!harness::make_device(device, c.device, why, 0666)) GTEST_SKIP() << why;
    Invocation invocation = run_in_work();
#ifndef SETUPVT_SANITIZED
    harness::limit_address_space(invocation, 256u << 20);
#endif
    harness::make_symlink(device, settings());
    const ModeledRun ran = run_modeled(invocation);
    if (c.refuses_writing) {
      expect_ended_by(ran, "EWriteError", "Stream-Schreibfehler");
    } else {
      expect_success(ran);
    }
    EXPECT_TRUE(S_ISLNK(status_of(settings()).st_mode));
    const struct stat after = status_of(device);
    EXPECT_TRUE(S_ISCHR(after.st_mode) && (after.st_mode & 07777) == 0666);
    for (const std::string& made : {settings(), device, desktop_entry()}) unlink(made.c_str());
  }
}

// ---------------------------------------------------------------------------
// Texts held to the rules: whichever way a run takes (a file in normal form
// changed where it lies, any other loaded whole and written back), the file
// ends as the rules alone make it, which the harness's model of a run tells.

// `head`, then a key line "n=nn..." whose LF is byte `line_feed` of the
// text.
std::string line_ending_at(const std::string& head, std::size_t line_feed) {
  if (line_feed < head.size() + 2) {
    throw harness::Error("no room for a key line before byte " + std::to_string(line_feed));
  }
  return head + "n=" + std::string(line_feed - head.size() - 2, 'n') + "\n";
}

// A settings file, "%" standing for the old value of ResbindLocation.
struct Text {
  std::string name;
  std::string before;
};

class SettingsRulesTest : public SettingsFileTest {
 protected:
  // Runs the program over each text, with old values longer than the new
  // one, of its length but other bytes, the same and shorter (once where
  // the text has no "%"): each run succeeds and leaves what the rules make
  // of the text.
  void expect_rules_kept(const std::vector<Text>& texts) {
    std::string same_length = resbind();
    same_length.back() = same_length.back() == 'x' ? 'y' : 'x';
    const struct {
      const char* name;
      std::string value;
    } old_values[] = {
        {"a longer old value", resbind() + "/old"},
        {"an old value of the same length", same_length},
        {"the same value", resbind()},
        {"a shorter old value", "/a"},
    };
    for (const Text& text : texts) {
      const bool has_value = text.before.find('%') != std::string::npos;
      for (const auto& old : old_values) {
        SCOPED_TRACE(has_value ? text.name + ", " + old.name : text.name);
        std::string before = text.before;
        for (std::size_t at = before.find('%'); at != std::string::npos; at = before.find('%', at + old.value.size())) {
          before.replace(at, 1, old.value);
        }
        harness::write_file(settings(), before);
        expect_success(run_modeled(run_in_work()));
        if (!has_value) break;
      }
    }
  }
};

// A file in normal form but for its last line, which has no LF, is no file
// in normal form: none of that line is lost or left as it stands, whether
// the new value is shorter, as long or longer.
TEST_F(SettingsRulesTest, LastLineWithoutALineFeedIsKeptByTheRules) {
  expect_rules_kept({
      {"a key line after the last section", "[Options]\nResbindLocation=%\n\n[B]\nx=1\n\nlast=2"},
      {"a key line after [Options]", "[A]\nx=1\n\n[Options]\nResbindLocation=%\n\nlast=2"},
      {"a header", "[Options]\nResbindLocation=%\n\n[B]"},
      {"the key in a later [Options]", "[Options]\nResbindLocation=%\n\n[Options]\nResbindLocation=%"},
      {"a plain line, no [Options]", "[A]\nx=1\n\nplain"},
      {"a comment", "[Options]\nResbindLocation=%\n\n;c"},
      {"a blank", "[Options]\nResbindLocation=%\n\n "},
  });
}

// A line of 63 to 80 bytes without "=" ends at its LF (or CR LF): the "="
// of the key line after it is that line's, in a file in normal form and in
// one loaded whole.
TEST_F(SettingsRulesTest, LongLineWithoutEqualsEndsAtItsLineEnd) {
  std::vector<Text> texts;
  for (const std::size_t length : {63, 64, 70, 76, 77, 80}) {
    const std::string line(length, 'p');
    const std::string n = std::to_string(length);
    texts.push_back({n + " bytes, in normal form",
                     "[Options]\nResbindLocation=/old\n\n[S]\n" + line + "\nk=v\nm=w\n" + line + "\nx=y\n\n"});
    texts.push_back({n + " bytes, CR LF", "; c\r\n[S]\r\n" + line + "\r\nk=v\r\nm=w\r\n" + line +
                                              "\r\nx=y\r\n[Options]\r\nResbindLocation = /old\r\n"});
    texts.push_back({n + " bytes, LF", "; c\n[S]\n" + line + "\nk=v\nm=w\n" + line + "\nx=y\n"});
  }
  expect_rules_kept(texts);
}

// A header, a key line and a plain line of 55 to 300 bytes, most of them
// too long to be told by the 64 bytes from their start, each end at their
// own line end, CR alone too, in a file loaded whole and in one in normal
// form.
TEST_F(SettingsRulesTest, LongLinesEndAtTheirLineEndWhicheverItIs) {
  const struct {
    const char* name;
    std::string end;
  } ends[] = {{"CR", "\r"}, {"CR LF", "\r\n"}, {"LF", "\n"}};
  std::vector<Text> texts;
  for (const std::size_t length : {55, 57, 64, 100, 300}) {
    const std::string header = "[" + std::string(length - 2, 'h') + "]";
    const std::string key_line = "k=" + std::string(length - 2, 'v');
    const std::string plain(length, 'p');
    const std::string n = std::to_string(length) + " bytes, ";
    for (const auto& e : ends) {
      texts.push_back({n + e.name, header + e.end + key_line + e.end + plain + e.end + "m=w" + e.end + "[Options]" +
                                       e.end + "ResbindLocation=%" + e.end});
    }
    texts.push_back(
        {n + "in normal form", header + "\n" + key_line + "\n" + plain + "\nm=w\n\n[Options]\nResbindLocation=%\n\n"});
  }
  expect_rules_kept(texts);
}

// The key line of an earlier section of the same name is not the one set:
// at each header of [Options] the search for the key starts afresh.
TEST_F(SettingsRulesTest, KeyLineOfAnEarlierSectionOfTheSameNameIsLeft) {
  expect_rules_kept({
      {"the key in the first of two", "[Options]\nResbindLocation=%\n\n[Options]\nX=y\n\n"},
      {"the key in the first, the second empty", "[Options]\nResbindLocation=%\n\n[Options]\n\n"},
      {"another section between", "[Options]\nResbindLocation=%\n\n[B]\nx=1\n\n[Options]\nX=y\n\n"},
      {"the key in the first two of three",
       "[Options]\nResbindLocation=%\nX=1\n\n[Options]\nResbindLocation=%\n\n[Options]\nY=2\n\n"},
      {"the key in the first and the last",
       "[Options]\nResbindLocation=%\n\n[Options]\nX=y\n\n[Options]\nResbindLocation=%\n\n"},
      {"in normal form but for the last empty line", "[Options]\nResbindLocation=%\n\n[Options]\nX=y\n"},
      {"CR LF", "[Options]\r\nResbindLocation=%\r\n[Options]\r\nX=y\r\n"},
  });
}

// The text is looked at in blocks of 64 bytes: what stands at the end of
// one block tells of the first bytes of the next. Each row puts the byte
// that matters (an empty line's LF, a header's "[", a line's first byte, a
// blank beside an LF or "=", an "=") at byte 63 of the text and at 64.
TEST_F(SettingsRulesTest, BytesOnEitherSideOfA64ByteBoundaryFollowTheRules) {
  std::vector<Text> texts;
  const std::string options = "[Options]\n";
  const std::string key = "ResbindLocation=%\n\n";
  for (const std::size_t at : {63, 64}) {
    const auto row = [&](const std::string& what, const std::string& before) {
      texts.push_back({what + " at " + std::to_string(at), before});
    };
    row("the key line's first byte", line_ending_at(options, at - 1) + key);
    row("the first byte of the key's second line", line_ending_at(options + "ResbindLocation=/first\n", at - 1) + key);
    row("the LF of [Options]' empty line", line_ending_at(options, at - 1) + "\n[B]\nx=1\n\n");
    row("the LF of the empty line before [Options]", line_ending_at("[A]\n", at - 1) + "\n" + options + key);
    row("the \"[\" of [Options]", line_ending_at("[A]\n", at - 2) + "\n" + options + key);
    row("the \"[\" of the header after [Options]", line_ending_at(options, at - 2) + "\n[B]\nx=1\n\n");
    row("the LF of an empty line inside a section", line_ending_at(options, at - 1) + "\nx=1\n\n");
    row("a comment's \";\"", line_ending_at(options, at - 1) + ";c\n" + key);
    row("a blank at a line's start", line_ending_at(options, at - 1) + " x=1\n\n");
    row("a blank at a line's end", options + std::string(at - options.size(), 'p') + " \n\n");
    row("an \"=\"", options + std::string(at - options.size(), 'k') + "=v\n" + key);
    row("an \"=\" after a blank", options + std::string(at - options.size() - 1, 'k') + " =v\n\n");
    row("an \"=\" before a blank", options + std::string(at - options.size(), 'k') + "= v\n\n");
  }
  expect_rules_kept(texts);
}

// ---------------------------------------------------------------------------
// Failures: the exact report, and nothing on disk changed.

TEST_F(SettingsFileTest, RefusalsEndTheRunWithTheirReportAndTouchNothing) {
  const std::string old_bytes = "; mine\r\n[Options]\r\nResbindLocation=/old/bin/resbind\r\n";
  // Files already in normal form, which a writable file takes where it
  // lies: one that the user may not write is refused as any such file is,
  // whether the value would change it or not.
  const std::string normal_old = "[Options]\nResbindLocation=/old/bin/resbind\n\n[Recent]\nFile=/home/user/a.txt\n\n";
  const std::string normal_same = harness::settings_text(normal_old, resbind());
  enum class Before { Missing, File, Directory };
  struct Case {
    const char* name;
    Before before;
    mode_t mode;          // of the file or directory at the settings path
    std::string bytes;    // of the file
    bool cwd_is_vt;       // else work/
    std::string program;  // also argument 0
    std::string error_class;
    std::string reason;  // the message's, after the file's name
  } const cases[] = {
      {"an existing file that the user may not read", Before::File, 0200, old_bytes, false, path("vt/setupVT"),
       "EFOpenError", "Permission denied"},
      {"an existing file that the user may not write", Before::File, 0444, old_bytes, true, "./setupVT",
       "EFCreateError", "Permission denied"},
      // An empty file, not made by the run, in a directory where the user
      // could remove it: it stays.
      {"an empty file that the user may only read, in a directory the user may write", Before::File, 0444, "", true,
       "./setupVT", "EFCreateError", "Permission denied"},
      {"a file in normal form that the user may not write, another value in it", Before::File, 0444, normal_old, true,
       "./setupVT", "EFCreateError", "Permission denied"},
      {"a file in normal form that the user may not write, the same value in it", Before::File, 0444, normal_same,
       false, path("vt/setupVT"), "EFCreateError", "Permission denied"},
      {"a new file in a directory that the user may not write", Before::Missing, 0, "", false, "../vt/setupVT",
       "EFCreateError", "Permission denied"},
      {"a directory at the settings path", Before::Directory, 0755, "", false, "../vt/setupVT", "EReadError",
       "Stream-Lesefehler"},
  };
  // The message of each class, for the settings file at `settings`.
  const auto message = [](const Case& c, const std::string& settings) {
    if (c.error_class == "EFOpenError") return cannot_open(settings, c.reason);
    if (c.error_class == "EFCreateError") return cannot_create(settings, c.reason);
    return c.reason;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // vt/ and what stands at the settings path belong to root (where the
    // tests run as root), the current directory to the user, who runs the
    // program; their modes deny the user (their owner too, where that is the
    // user) what each case says. A directory that no one but root may write:
    // 0555.
    const std::string cwd = c.cwd_is_vt ? path("vt") : path("work");
    Invocation invocation = started(c.program, cwd);
    invocation.unprivileged = true;
    const std::string settings = harness::paths_of(invocation).settings;
    if (c.cwd_is_vt) harness::Sandbox::give_to_user(path("vt"));
    ASSERT_EQ(chmod(path("vt").c_str(), c.before == Before::Missing ? 0555 : 0755), 0);
    if (c.before == Before::File) harness::write_file(settings, c.bytes, c.mode);
    if (c.before == Before::Directory) {
      harness::make_dir(settings, c.mode);
      harness::write_file(settings + "/inside", old_bytes);
    }
    const ModeledRun ran = run_modeled(invocation);

    expect_ended_by(ran, c.error_class, message(c, settings));
    switch (c.before) {
      case Before::Missing:
        EXPECT_FALSE(harness::path_exists(settings));
        break;
      case Before::File:
        EXPECT_EQ(harness::file_mode(settings), c.mode);
        ASSERT_EQ(chmod(settings.c_str(), 0600), 0);  // so that its owner may read it back
        EXPECT_EQ(harness::read_file(settings), c.bytes);
        unlink(settings.c_str());
        break;
      case Before::Directory:
        EXPECT_TRUE(S_ISDIR(status_of(settings).st_mode));
        EXPECT_EQ(harness::file_mode(settings), c.mode);
        EXPECT_EQ(harness::read_file(settings + "/inside"), old_bytes);
        unlink((settings + "/inside").c_str());
        rmdir(settings.c_str());
        break;
    }
    ASSERT_EQ(chmod(path("vt").c_str(), 0755), 0);
    if (c.cwd_is_vt && geteuid() == 0) {
      ASSERT_EQ(chown(path("vt").c_str(), 0, 0), 0);
    }
    unlink(ran.model.start_script.path.c_str());
  }
}

// Argument 0 of more than PATH_MAX bytes ("./" again and again): the path
// of an existing settings file is too long for the system, for root's
// careful walk as for anyone's open.
TEST_F(SettingsFileTest, PathLongerThanTheSystemTakesIsReportedAsSuch) {
  std::string argument0;
  while (argument0.size() < 4200) argument0 += "./";
  argument0 += "setupVT";
  harness::write_file(path("work/setupVT"), built_program(), 0755);
  const std::string old_bytes = "[Options]\nResbindLocation=/old/bin/resbind\n\n";
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "user 65534" : "root");
    if (!unprivileged && geteuid() != 0) continue;
    Invocation invocation = started(path("work/setupVT"), path("work"));
    invocation.argv0 = argument0;
    invocation.unprivileged = unprivileged;
    const harness::RunPaths paths = harness::paths_of(invocation);
    // The model names the settings file by argument 0, a path too long for
    // the system: the test reaches the file by its absolute form.
    const std::string settings = harness::reported_path(paths.settings);
    unlink(paths.start_script.c_str());  // root's, which the user may not write
    harness::write_file(settings, old_bytes);
    expect_ended_by(run_modeled(invocation), "EFCreateError", cannot_create(settings, "File name too long"));
    EXPECT_EQ(harness::read_file(settings), old_bytes);
  }
}

// Root writes no settings file that has another hard link: a user may have
// linked in a file that is not theirs. Any other user's hard links are kept.
TEST_F(SettingsFileTest, RootRefusesAHardLinkedFileThatOthersKeep) {
  if (geteuid() != 0) GTEST_SKIP() << "runs by root need root";
  // Another user's file, in a group user 65534 belongs to, which 65534 has
  // linked into its own directory.
  const std::string theirs = path("theirs.ini");
  const std::string old_bytes = "[Secret]\nkey=value\n\n";
  harness::write_file(theirs, old_bytes, 0660);
  ASSERT_EQ(chown(theirs.c_str(), 1234, harness::kUnprivilegedId), 0);
  harness::write_file(path("work/setupVT"), built_program(), 0755);
  Invocation invocation = started("./setupVT", path("work"));
  const std::string settings = harness::paths_of(invocation).settings;
  ASSERT_EQ(link(theirs.c_str(), settings.c_str()), 0);

  const ModeledRun by_root = run_modeled(invocation);
  expect_ended_by(by_root, "EFOpenError", cannot_open(settings, "Permission denied"));
  EXPECT_EQ(harness::read_file(theirs), old_bytes);
  EXPECT_EQ(harness::file_mode(theirs), 0660u);

  invocation.unprivileged = true;
  unlink(by_root.model.start_script.path.c_str());  // root's, which the user may not write
  const ModeledRun by_the_user = run_modeled(invocation);
  expect_success(by_the_user);
  EXPECT_EQ(harness::read_file(theirs), by_the_user.model.settings.bytes);
  EXPECT_EQ(status_of(settings).st_ino, status_of(theirs).st_ino);
}

TEST_F(SettingsFileTest, ReportOfAThousandBytePathIsCutAt1023Bytes) {
  // ./d.../e.../f.../g.../h.../ and the settings file's name: 1,000 bytes,
  // relative to work/, which makes the report of its absolute path longer
  // than 1,023 bytes wherever the sandbox lies. The last directory is one
  // that no one but root may write, so the file cannot be created.
  const std::string name = name_of(settings());
  const std::size_t directories = 1000 - name.size();
  std::string relative = "./";
  for (char letter = 'd'; relative.size() < directories; ++letter) {
    relative += std::string(std::min<std::size_t>(200, directories - relative.size() - 1), letter) + "/";
    harness::make_dir(path("work/") + relative);
  }
  harness::make_symlink(path("vt/setupVT"), path("work/") + relative + "setupVT");
  ASSERT_EQ(chmod((path("work/") + relative).c_str(), 0555), 0);
  ASSERT_EQ((relative + name).size(), 1000u);

  Invocation invocation = started(relative + "setupVT", path("work"));
  invocation.unprivileged = true;
  const ModeledRun ran = run_modeled(invocation);

  const std::string whole =
      expected_report("EFCreateError", cannot_create(ran.model.settings.path, "Permission denied"), ran.outcome.err);
  ASSERT_GT(whole.size(), harness::kReportLimit + 1);
  EXPECT_EQ(ran.left, ended_in(ran.model, Step::kSettings, whole.substr(0, harness::kReportLimit), ran.before));
  EXPECT_FALSE(harness::path_exists(ran.model.settings.path));
}

// ---------------------------------------------------------------------------
// A write-back cut short: the old bytes back exactly, or no file at all.

// The limit lets the start script, the desktop entry and the old file
// through; the new text goes in whole where it fits exactly, and not at all
// where it lacks a byte.
TEST_F(SettingsFileTest, FileSizeLimitTakesTheNewTextWholeOrLeavesTheOldBytes) {
  // The limits are the sizes of the old text and the new, which the run of
  // the model must make too.
  const OldAndNew texts = settings_without_options(400, resbind());
  ASSERT_GT(texts.after.size(), texts.before.size());
  const struct {
    const char* name;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"the old file's size", texts.before.size(), false},
      {"a byte less than the new text", texts.after.size() - 1, false},
      {"the new text's size", texts.after.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), texts.before);
    unlink(desktop_entry().c_str());
    Invocation invocation = run_in_work();
    invocation.limits = {{RLIMIT_FSIZE, c.limit}};
    invocation.ignored_signals = {SIGXFSZ};

    const ModeledRun ran = run_modeled(invocation);
    ASSERT_LE(ran.model.start_script.bytes.value().size(), c.limit);
    ASSERT_LE(ran.model.desktop_entry.bytes.value().size(), c.limit);
    ASSERT_EQ(ran.model.settings.bytes, texts.after);
    if (c.fits) {
      expect_success(ran);
    } else {
      expect_ended_by(ran, "EWriteError", "Stream-Schreibfehler");
    }
  }
}

// The limit is checked before the file is touched, for the old bytes (which
// must fit back) and the new text alike, so SIGXFSZ never comes, even at its
// default action, which would end the process with the file cut. Where the
// length stays, the limit is held against the last byte that differs: a
// file not in normal form whose comment at its end straddles the limit is
// refused too. Not a byte is written: the modification time stays.
TEST_F(SettingsFileTest, FileSizeLimitBelowEitherTextLeavesTheFileUntouched) {
  const std::size_t limit = 8192;
  const harness::RunLeft model = harness::one_run(run_in_work());
  // 10,100 bytes of comments and old keys that shrink to a few hundred.
  std::string large_old = "[Options]\r\nResbindLocation = /old/bin/resbind\r\n";
  while (large_old.size() < 10100) large_old += "; an old note about nothing in particular\r\n";
  // Under the limit, but its normal form is larger than the limit.
  std::string large_new = "[Recent]\n";
  const std::string line = "File=/home/user/letters/draft.txt\n";
  while (large_new.size() + line.size() <= limit - 20) large_new += line;
  ASSERT_GT(harness::settings_text(large_new, resbind()).size(), limit);
  // CR LF ends and a comment at the end, which go, and an old value that is
  // shorter than the new by as much as they take, less the empty line that
  // comes: the normal form has the text's length. A note makes it longer
  // than the start script, which the limit, in the comment, lets through.
  const std::string comment = "; " + std::string(10, 'c') + "\r\n";
  const std::string old_value = resbind().substr(0, resbind().size() - comment.size() - 2);
  const std::string same_length = "[Options]\r\nResbindLocation=" + old_value +
                                  "\r\nNote=" + std::string(model.start_script.bytes.value().size(), 'n') + "\r\n" +
                                  comment;
  ASSERT_EQ(harness::settings_text(same_length, resbind()).size(), same_length.size());
  const std::size_t in_the_comment = same_length.size() - comment.size() / 2;
  struct Case {
    const char* name;
    std::string before;
    std::size_t limit;
  } const cases[] = {
      {"old bytes over the limit", large_old, limit},
      {"new text over the limit", large_new, limit},
      {"the same length, a comment across the limit at the end", same_length, in_the_comment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), c.before);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, settings().c_str(), long_ago, 0), 0);
    Invocation invocation = run_in_work();
    invocation.limits = {{RLIMIT_FSIZE, c.limit}};
    expect_ended_by(run_modeled(invocation), "EWriteError", "Stream-Schreibfehler");
    EXPECT_EQ(status_of(settings()).st_mtim.tv_sec, long_ago[1].tv_sec) << "the file was written";
  }
}

// A file already in normal form larger than the limit still takes a value
// of the same length, which changes bytes below the limit only (so does a
// file whose normal form differs only there and has its length); a value of
// another length would move bytes past it, and the file stays as it was. A
// run that changes nothing reaches no byte: the value already there, even
// past the limit, is no failure.
TEST_F(SettingsFileTest, FileSizeLimitLetsALargeFileChangeBelowIt) {
  const std::size_t limit = 8192;
  std::string rest = "[Recent]\n";
  while (rest.size() < 2 * limit) rest += "File=/home/user/letters/draft.txt\n";
  rest += "\n";
  const std::string long_line = "[Long]\nline=" + std::string(5 << 20, 'x') + "\n\n";
  const auto options = [](const std::string& value) { return "[Options]\nResbindLocation=" + value + "\n\n"; };
  std::string same_length = resbind();
  same_length.back() = same_length.back() == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    std::string before;
    bool fits;
  } const cases[] = {
      {"a value of the same length", options(same_length) + rest, true},
      {"not in normal form, the same length", "[Options]\r\nResbindLocation=" + resbind().substr(2) + "\r\n\n" + rest,
       true},
      {"a shorter value", options("/old") + rest, false},
      {"a longer value", options(resbind() + "/old") + rest, false},
      {"the same value, past the limit", rest + options(resbind()), true},
      {"the same value, past a line of 5 MiB", long_line + options(resbind()), true},
  };
  Invocation invocation = run_in_work();
  invocation.limits = {{RLIMIT_FSIZE, limit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), c.before);
    unlink(desktop_entry().c_str());
    const ModeledRun ran = run_modeled(invocation);
    if (c.fits) {
      expect_success(ran);
    } else {
      expect_ended_by(ran, "EWriteError", "Stream-Schreibfehler");
    }
  }
}

TEST_F(SettingsFileTest, FileSizeLimitLeavesNoNewFile) {
  Invocation invocation = run_in_work();
  // A byte short of the new file's text.
  invocation.limits = {{RLIMIT_FSIZE, harness::settings_text("", resbind()).size() - 1}};
  invocation.ignored_signals = {SIGXFSZ};
  // The start script holds the Kylix directory as the settings text does,
  // and more: it goes into a FIFO, which the limit does not cover.
  const std::string& start = paths().start_script;
  harness::make_fifo(start);
  const int reader = open(start.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << std::strerror(errno);

  const ModeledRun ran = run_modeled(invocation);

  std::string script(4096, '\0');
  const ssize_t got = read(reader, script.data(), script.size());
  close(reader);
  script.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(script, harness::start_script_text(kylix(), invocation.cwd));
  expect_ended_by(ran, "EWriteError", "Stream-Schreibfehler");
  EXPECT_FALSE(harness::path_exists(ran.model.settings.path));
}

// On a full 64 KiB tmpfs the old file holds one page, and the new text
// needs two: the write that crosses into the second page fails, the file
// may have grown to the page's end meanwhile, and the old bytes and the old
// length come back. A file not in normal form is written whole; one in
// normal form whose value grows moves the rest of its bytes along.
TEST_F(SettingsFileTest, FullDiskLeavesTheOldBytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const OldAndNew loose = settings_without_options(page, resbind());
  // [Options] first, then [Recent] filled to one byte short of the page.
  std::string normal = "[Options]\nResbindLocation=/a\n\n[Recent]\n";
  for (int i = 0;; ++i) {
    const std::string line = "File" + std::to_string(i) + "=/home/user/letters/draft" + std::to_string(i) + ".txt\n";
    if (normal.size() + line.size() + 1 > page - 1 - 8) break;
    normal += line;
  }
  normal += "Note=" + std::string(page - 1 - normal.size() - 2 - 5, 'n') + "\n\n";
  ASSERT_EQ(normal.size(), page - 1);
  const struct {
    const char* name;
    std::string before;
  } cases[] = {
      {"not in normal form", loose.before},
      {"in normal form", normal},
  };
  const SmallFileSystem small(path("small"));
  if (!small.mounted()) GTEST_SKIP() << small.why();
  harness::make_symlink(path("vt/setupVT"), path("small/setupVT"));
  const Invocation invocation = started(path("small/setupVT"), path("work"));
  const std::string settings = harness::paths_of(invocation).settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.before.size(), page);
    ASSERT_GT(harness::settings_text(c.before, resbind()).size(), page);
    unlink(path("small/filler").c_str());
    harness::write_file(settings, c.before);
    ASSERT_TRUE(small.fill("filler"));
    const std::optional<std::string> filler = harness::read_file(path("small/filler"));

    expect_ended_by(run_modeled(invocation), "EWriteError", "Stream-Schreibfehler");
    EXPECT_EQ(harness::read_file(path("small/filler")), filler);
  }
}

}  // namespace
