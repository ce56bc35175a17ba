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
#include "harness/settings_model.h"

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

  struct Case {
    const char* name;
    Invocation invocation;
    std::string settings_directory;
  } const cases[] = {
      {"./setupVT in its own directory", started("./setupVT", path("vt")), "vt"},
      {"by its absolute path from another directory", started(path("vt/setupVT"), path("work")), "vt"},
      {"as a bare name that the shell found through PATH", through_path, "work"},
      {"through a symbolic link in another directory", started(path("links/setupVT"), path("work")), "links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = harness::run(c.invocation);
    expect_success(outcome, c.invocation.cwd);
    for (const char* directory : {"vt", "work", "links"}) {
      const std::string settings = path(directory) + "/Vorlanta.ini";
      if (directory == c.settings_directory) {
        EXPECT_EQ(harness::read_file(settings), example_a()) << settings;
      } else {
        EXPECT_FALSE(harness::path_exists(settings)) << settings;
      }
    }
    unlink((path(c.settings_directory) + "/Vorlanta.ini").c_str());
  }
}

TEST_F(SettingsFileTest, IsCreatedWithTheCreationModeLessTheUmask) {
  // For the Kylix directory /opt/kylix3/ the file has 51 bytes.
  ASSERT_EQ(example_a().size(), 51 - std::string("/opt/kylix3/").size() + kylix().size());
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{002}, mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    Invocation invocation = started(path("vt/setupVT"), path("work"));
    invocation.umask = mask;
    expect_success(harness::run(invocation), path("work"));
    EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), example_a());
    EXPECT_EQ(harness::file_mode(path("vt/Vorlanta.ini")), 0666 & ~mask);
    unlink(path("vt/Vorlanta.ini").c_str());
  }
}

TEST_F(SettingsFileTest, RewritesAnEmptyFileInPlaceKeepingItsOwnerAndMode) {
  const std::string settings = path("vt/Vorlanta.ini");
  harness::write_file(settings, "", 0640);
  harness::Sandbox::give_to_user(settings);
  const struct stat before = status_of(settings);

  expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
  EXPECT_EQ(harness::read_file(settings), example_a());
  const struct stat after = status_of(settings);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, harness::unprivileged_uid());
  EXPECT_EQ(after.st_gid, harness::unprivileged_gid());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(SettingsFileTest, KeepsTheOtherSettingsInTheirNormalForm) {
  harness::write_file(path("vt/Vorlanta.ini"),
                      "; last saved by hand\r\n"
                      "\r\n"
                      "[General]\r\n"
                      "  Language = de\r\n"
                      "[ Options ]\r\n"
                      "ResbindLocation = /usr/local/kylix3/bin/resbind\r\n"
                      "Recent=/home/user/a.txt\r\n");
  expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
  EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")),
            "[General]\n"
            "Language=de\n"
            "\n"
            "[Options]\n"
            "ResbindLocation=" +
                resbind() +
                "\n"
                "Recent=/home/user/a.txt\n"
                "\n");
}

TEST_F(SettingsFileTest, SkipsAByteOrderMarkAndWritesNone) {
  harness::write_file(path("vt/Vorlanta.ini"), "\xEF\xBB\xBF[General]\r\nLanguage = de\r\n");
  expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
  EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), "[General]\nLanguage=de\n\n" + example_a());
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
    harness::make_symlink(device, path("vt/Vorlanta.ini"));
    Invocation invocation = started(path("vt/setupVT"), path("work"));
#ifndef SETUPVT_SANITIZED
    harness::limit_address_space(invocation, 256u << 20);
#endif
    const Outcome outcome = harness::run(invocation);
    if (c.refuses_writing) {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
    } else {
      expect_success(outcome, path("work"));
    }
    EXPECT_TRUE(S_ISLNK(status_of(path("vt/Vorlanta.ini")).st_mode));
    const struct stat after = status_of(device);
    EXPECT_TRUE(S_ISCHR(after.st_mode) && (after.st_mode & 07777) == 0666);
    for (const std::string& made : {path("vt/Vorlanta.ini"), device, path("home/Desktop/Vorlanta.desktop")})
      unlink(made.c_str());
  }
}

// ---------------------------------------------------------------------------
// Texts held to the rules: whichever way a run takes (a file in normal form
// changed where it lies, any other loaded whole and written back), the file
// ends as the rules alone make it, which the reference model of the fuzz
// targets tells.

// What the rules make of `before` with ResbindLocation in [Options] set to
// `value`.
std::string by_the_rules(const std::string& before, const std::string& value) {
  std::vector<model::Section> sections = model::load(before);
  model::set(sections, "Options", "ResbindLocation", value);
  return model::text_of(sections);
}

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
        harness::write_file(path("vt/Vorlanta.ini"), before);
        expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
        EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), by_the_rules(before, resbind()));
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
  const std::string normal_same = harness::new_settings(resbind()) + "[Recent]\nFile=/home/user/a.txt\n\n";
  const std::string settings = path("vt/Vorlanta.ini");
  enum class Before { Missing, File, Directory };
  struct Case {
    const char* name;
    Before before;
    mode_t mode;          // of the file or directory at the settings path
    std::string bytes;    // of the file
    bool cwd_is_vt;       // else work/
    std::string program;  // also argument 0
    std::string error_class;
    std::string message;
  } const cases[] = {
      {"an existing file that the user may not read", Before::File, 0200, old_bytes, false, path("vt/setupVT"),
       "EFOpenError", "Datei " + settings + " kann nicht ge?ffnet werden. Permission denied"},
      {"an existing file that the user may not write", Before::File, 0444, old_bytes, true, "./setupVT",
       "EFCreateError", "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      // An empty file, not made by the run, in a directory where the user
      // could remove it: it stays.
      {"an empty file that the user may only read, in a directory the user may write", Before::File, 0444, "", true,
       "./setupVT", "EFCreateError", "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a file in normal form that the user may not write, another value in it", Before::File, 0444, normal_old, true,
       "./setupVT", "EFCreateError", "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a file in normal form that the user may not write, the same value in it", Before::File, 0444, normal_same,
       false, path("vt/setupVT"), "EFCreateError",
       "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a new file in a directory that the user may not write", Before::Missing, 0, "", false, "../vt/setupVT",
       "EFCreateError", "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a directory at the settings path", Before::Directory, 0755, "", false, "../vt/setupVT", "EReadError",
       "Stream-Lesefehler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // vt/ and what stands at the settings path belong to root (where the
    // tests run as root), the current directory to the user, who runs the
    // program; their modes deny the user (their owner too, where that is the
    // user) what each case says. A directory that no one but root may write:
    // 0555.
    const std::string cwd = c.cwd_is_vt ? path("vt") : path("work");
    if (c.cwd_is_vt) harness::Sandbox::give_to_user(path("vt"));
    ASSERT_EQ(chmod(path("vt").c_str(), c.before == Before::Missing ? 0555 : 0755), 0);
    if (c.before == Before::File) harness::write_file(settings, c.bytes, c.mode);
    if (c.before == Before::Directory) {
      harness::make_dir(settings, c.mode);
      harness::write_file(settings + "/inside", old_bytes);
    }
    Invocation invocation = started(c.program, cwd);
    invocation.unprivileged = true;
    const Outcome outcome = harness::run(invocation);

    expect_ended_by(outcome, cwd, expected_report(c.error_class, c.message, outcome.err));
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
    unlink((cwd + "/startVT").c_str());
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
    unlink(path("work/startVT").c_str());  // root's, which the user may not write
    harness::write_file(path("work/Vorlanta.ini"), old_bytes);
    Invocation invocation = started(path("work/setupVT"), path("work"));
    invocation.argv0 = argument0;
    invocation.unprivileged = unprivileged;
    const Outcome outcome = harness::run(invocation);
    expect_ended_by(
        outcome, path("work"),
        expected_report("EFCreateError",
                        "Datei \"" + path("work/Vorlanta.ini") + "\" kann nicht erstellt werden. File name too long",
                        outcome.err));
    EXPECT_EQ(harness::read_file(path("work/Vorlanta.ini")), old_bytes);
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
  ASSERT_EQ(link(theirs.c_str(), path("work/Vorlanta.ini").c_str()), 0);

  Invocation invocation = started("./setupVT", path("work"));
  const Outcome by_root = harness::run(invocation);
  expect_ended_by(
      by_root, path("work"),
      expected_report("EFOpenError",
                      "Datei " + path("work/Vorlanta.ini") + " kann nicht ge?ffnet werden. Permission denied",
                      by_root.err));
  EXPECT_EQ(harness::read_file(theirs), old_bytes);
  EXPECT_EQ(harness::file_mode(theirs), 0660u);

  invocation.unprivileged = true;
  unlink(path("work/startVT").c_str());  // root's, which the user may not write
  expect_success(harness::run(invocation), path("work"));
  EXPECT_EQ(harness::read_file(theirs), old_bytes + example_a());
  EXPECT_EQ(status_of(path("work/Vorlanta.ini")).st_ino, status_of(theirs).st_ino);
}

TEST_F(SettingsFileTest, ReportOfAThousandBytePathIsCutAt1023Bytes) {
  // ./d.../e.../f.../g.../h.../Vorlanta.ini: 1,000 bytes, relative to work/;
  // the last directory is one that no one but root may write, so the file
  // cannot be created.
  std::string relative = "./";
  std::string absolute = path("work") + "/";
  for (char name = 'd'; relative.size() < 988; ++name) {
    const std::string component(std::min<std::size_t>(200, 988 - relative.size() - 1), name);
    relative += component + "/";
    absolute += component + "/";
    harness::make_dir(path("work/") + relative);
  }
  harness::make_symlink(path("vt/setupVT"), path("work/") + relative + "setupVT");
  ASSERT_EQ(chmod((path("work/") + relative).c_str(), 0555), 0);
  ASSERT_EQ((relative + "Vorlanta.ini").size(), 1000u);

  Invocation invocation = started(relative + "setupVT", path("work"));
  invocation.unprivileged = true;
  const Outcome outcome = harness::run(invocation);

  const std::string whole = expected_report(
      "EFCreateError", "Datei \"" + absolute + "Vorlanta.ini\" kann nicht erstellt werden. Permission denied",
      outcome.err);
  ASSERT_GT(whole.size(), 1024u);
  expect_ended_by(outcome, path("work"), whole.substr(0, 1023));
  EXPECT_FALSE(harness::path_exists(path("work/") + relative + "Vorlanta.ini"));
}

// ---------------------------------------------------------------------------
// A write-back cut short: the old bytes back exactly, or no file at all.

// The limit lets the start script, the desktop entry and the old file
// through; the new text goes in whole where it fits exactly, and not at all
// where it lacks a byte.
TEST_F(SettingsFileTest, FileSizeLimitTakesTheNewTextWholeOrLeavesTheOldBytes) {
  const OldAndNew settings = settings_without_options(400, resbind());
  ASSERT_GT(settings.after.size(), settings.before.size());
  const struct {
    const char* name;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"the old file's size", settings.before.size(), false},
      {"a byte less than the new text", settings.after.size() - 1, false},
      {"the new text's size", settings.after.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(start_script(path("work")).size(), c.limit);
    ASSERT_LE(harness::desktop_entry_text(path("work/startVT")).size(), c.limit);
    harness::write_file(path("vt/Vorlanta.ini"), settings.before);
    unlink(path("home/Desktop/Vorlanta.desktop").c_str());

    Invocation invocation = started(path("vt/setupVT"), path("work"));
    invocation.limits = {{RLIMIT_FSIZE, c.limit}};
    invocation.ignored_signals = {SIGXFSZ};
    const Outcome outcome = harness::run(invocation);

    if (c.fits) {
      expect_success(outcome, path("work"));
      EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), settings.after);
    } else {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
      EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), settings.before);
    }
    EXPECT_EQ(harness::file_mode(path("vt/Vorlanta.ini")), 0644u);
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
  // 10,100 bytes of comments and old keys that shrink to a few hundred.
  std::string large_old = "[Options]\r\nResbindLocation = /old/bin/resbind\r\n";
  while (large_old.size() < 10100) large_old += "; an old note about nothing in particular\r\n";
  // Under the limit, but its normal form is larger than the limit.
  std::string large_new = "[Recent]\n";
  const std::string line = "File=/home/user/letters/draft.txt\n";
  while (large_new.size() + line.size() <= limit - 20) large_new += line;
  // 203 bytes with CR LF and a comment of 14 bytes at the end, which the
  // longer new value makes up for: the normal form has 203 bytes too.
  const std::string comment = "; " + std::string(10, 'c') + "\r\n";
  const std::string old_value = resbind().substr(0, resbind().size() - comment.size() - 2);
  std::string same_length = "[Options]\r\nResbindLocation=" + old_value + "\r\nNote=";
  same_length += std::string(203 - same_length.size() - 2 - comment.size(), 'n') + "\r\n" + comment;
  ASSERT_EQ(same_length.size(), 203u);
  ASSERT_EQ(by_the_rules(same_length, resbind()).size(), 203u);
  struct Case {
    const char* name;
    std::string before;
    std::size_t limit;
  } const cases[] = {
      {"old bytes over the limit", large_old, limit},
      {"new text over the limit", large_new, limit},
      {"the same length, a comment across the limit at the end", same_length, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(path("vt/Vorlanta.ini"), c.before);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("vt/Vorlanta.ini").c_str(), long_ago, 0), 0);
    Invocation invocation = started(path("vt/setupVT"), path("work"));
    invocation.limits = {{RLIMIT_FSIZE, c.limit}};
    const Outcome outcome = harness::run(invocation);
    expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
    EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), c.before);
    EXPECT_EQ(status_of(path("vt/Vorlanta.ini")).st_mtim.tv_sec, long_ago[1].tv_sec) << "the file was written";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(path("vt/Vorlanta.ini"), c.before);
    unlink(desktop_entry().c_str());
    Invocation invocation = started(path("vt/setupVT"), path("work"));
    invocation.limits = {{RLIMIT_FSIZE, limit}};
    const Outcome outcome = harness::run(invocation);
    const std::optional<std::string> after = harness::read_file(path("vt/Vorlanta.ini"));
    if (c.fits) {
      expect_success(outcome, path("work"));
      const std::size_t at = c.before.find("[Options]");
      EXPECT_TRUE(after ==
                  c.before.substr(0, at) + options(resbind()) + c.before.substr(c.before.find("\n\n", at) + 2));
    } else {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
      EXPECT_TRUE(after == c.before);
    }
  }
}

TEST_F(SettingsFileTest, FileSizeLimitLeavesNoNewFile) {
  // The start script holds the Kylix directory as the settings text does,
  // and more: it goes into a FIFO, which the limit does not cover.
  const std::string start = path("work/startVT");
  harness::make_fifo(start);
  const int reader = open(start.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << std::strerror(errno);

  Invocation invocation = started(path("vt/setupVT"), path("work"));
  invocation.limits = {{RLIMIT_FSIZE, example_a().size() - 1}};
  invocation.ignored_signals = {SIGXFSZ};
  const Outcome outcome = harness::run(invocation);

  std::string script(4096, '\0');
  const ssize_t got = read(reader, script.data(), script.size());
  close(reader);
  script.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(script, start_script(path("work")));
  expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
  EXPECT_FALSE(harness::path_exists(path("vt/Vorlanta.ini")));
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
    std::size_t new_size;
  } cases[] = {
      {"not in normal form", loose.before, loose.after.size()},
      {"in normal form", normal, normal.size() - 2 + resbind().size()},
  };
  const SmallFileSystem small(path("small"));
  if (!small.mounted()) GTEST_SKIP() << small.why();
  harness::make_symlink(path("vt/setupVT"), path("small/setupVT"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.before.size(), page);
    ASSERT_GT(c.new_size, page);
    unlink(path("small/filler").c_str());
    harness::write_file(path("small/Vorlanta.ini"), c.before);
    ASSERT_TRUE(small.fill("filler"));
    const std::optional<std::string> filler = harness::read_file(path("small/filler"));

    const Outcome outcome = harness::run(started(path("small/setupVT"), path("work")));

    expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
    EXPECT_EQ(harness::read_file(path("small/Vorlanta.ini")), c.before);
    EXPECT_EQ(harness::read_file(path("small/filler")), filler);
  }
}

}  // namespace
