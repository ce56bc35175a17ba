// Times the settings code on a large mixed file and on its normal form, in
// ns per byte of the file (the least CPU time of a few runs, system time of
// the reads and writes included; the default file is 100 MB):
//   (a) the normal-form check, streamed: check_normal_form over a memfd that
//       holds the text, through a buffer of 256 KiB, as the settings step
//       calls it;
//   (b) the pass of NormalFormEdits over the text in memory, its edits
//       counted and discarded: finding the place of the value (no place),
//       then with that place, setting the value;
//   (c) the whole change, set_value on a memfd whose content is put back
//       before each run (untimed): the file read, checked or loaded, and
//       changed in place. It leaves out the opens of a real run's other
//       files; the option -n skips it.
// Not part of the build; with the library built (make, or
// `cmake --build build --target setupvt_core`):
//   g++ -O2 -std=c++17 -fno-pie -no-pie -Isrc bench/image_bench.cpp
//       build/src/libsetupvt_core.a -o build/image_bench
//   build/image_bench [-n] [MB]
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_edits.h"
#include "files/settings_edits.h"
#include "files/settings_file.h"
#include "files/settings_stream.h"

namespace {

// The shape of the mixed file of bench/bench.py: sections of key lines (some
// with blanks around "="), ";" and "#" comments, blank lines, CR LF and LF
// ends at random, one [Options] section in the middle.
std::string mixed_file(std::size_t target) {
  static const char* const kWords[] = {"alpha", "beta",  "gamma",  "delta",   "epsilon", "zeta",  "eta",    "theta",
                                       "iota",  "kappa", "lambda", "red",     "green",   "blue",  "recent", "project",
                                       "form",  "unit",  "module", "package", "editor",  "debug", "option", "window"};
  constexpr int kWordCount = sizeof kWords / sizeof kWords[0];
  unsigned long long state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state >> 33);
  };
  auto word = [&] { return std::string(kWords[next() % kWordCount]); };
  std::string out;
  out.reserve(target + 4096);
  auto emit = [&](const std::string& line) { out += line + (next() % 2 ? "\r\n" : "\n"); };
  emit("; Vorlanta settings, generated for the benchmark");
  emit("");
  bool options_done = false;
  for (int section = 1; out.size() < target; ++section) {
    if (!options_done && out.size() >= target / 2) {
      options_done = true;
      emit("[Options]");
      emit("; where the Kylix resource binder lives");
      emit("ResbindLocation = /usr/local/kylix3/bin/resbind");
      emit("Recent=/home/user/projects/a.dpr");
      emit("");
    }
    char name[32];
    std::snprintf(name, sizeof name, "[Section%06d]", section);
    emit(name);
    const int lines = 4 + static_cast<int>(next() % 37);
    for (int k = 0; k < lines; ++k) {
      const unsigned r = next() % 100;
      if (r < 70) {
        std::string value;
        const unsigned kind = next() % 10;
        if (kind < 4) {
          for (unsigned i = 0, n = 1 + next() % 5; i < n; ++i) value += (i ? " " : "") + word();
        } else if (kind < 7) {
          value = "/usr/share/vorlanta/" + word() + "/" + word() + ".pas";
        } else {
          value = std::to_string(next() % (1u << 20));
        }
        std::string key = word();
        key[0] = static_cast<char>(key[0] - 'a' + 'A');
        emit(key + std::to_string(k) + (next() % 10 < 6 ? "=" : " = ") + value);
      } else if (r < 85) {
        std::string comment = r < 80 ? ";" : "#";
        for (unsigned i = 0, n = 2 + next() % 7; i < n; ++i) comment += " " + word();
        emit(comment);
      } else {
        emit("");
      }
    }
  }
  return out;
}

// Counts the edits it is handed and keeps none of them.
struct CountEdits : setupvt::EditSink {
  std::size_t edits = 0;
  bool take(const setupvt::Edit&) override {
    ++edits;
    return true;
  }
};

// Applies the edits to a text as they come: the text they make.
class ApplyEdits : public setupvt::EditSink {
 public:
  explicit ApplyEdits(std::string_view text) : text_(text) {}
  bool take(const setupvt::Edit& edit) override {
    out_.append(text_.substr(done_, edit.at - done_)).append(edit.inserted);
    done_ = edit.at + edit.removed;
    return true;
  }
  std::string result() const { return out_ + std::string(text_.substr(done_)); }

 private:
  std::string_view text_;
  std::size_t done_ = 0;
  std::string out_;
};

// A memfd and the path the program would reach it by.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("Vorlanta.ini", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) fail("memfd_create");
  }
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  void put(std::string_view bytes) const {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (wrote <= 0) fail("pwrite");
      done += static_cast<std::size_t>(wrote);
    }
  }
  std::size_t size() const {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) fail("lseek");
    return static_cast<std::size_t>(end);
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  int fd_;
  std::string path_;
};

// The thread's CPU time so far, user and system, in seconds: the machine may
// be busy.
double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kRuns = 5;
constexpr std::size_t kCheckBuffer = 256 * 1024;  // as SettingTuning has it
const char* const kValue = "/opt/kylix3/bin/resbind";
const char* const kOtherValue = "/opt/kylix3-second-install/bin/resbind";

void no_interruption() {}

void print(const char* what, double best, std::size_t bytes, const std::string& note) {
  std::printf("  %-44s %7.3f ns/B  %s\n", what, best * 1e9 / static_cast<double>(bytes), note.c_str());
}

// (a) The streamed check, as settings_file.cpp calls it.
void time_check(const std::string& text, const setupvt::SettingValue& value) {
  MemoryFile file;
  file.put(text);
  const std::size_t head = value.section().size() + value.key().size() + 64;
  double best = 1e9;
  setupvt::NormalFormCheck result = setupvt::NormalFormCheck::kUnreadable;
  std::uint64_t size = 0;
  for (int run = 0; run < kRuns; ++run) {
    setupvt::NormalFormEdits pass(value, nullptr);
    const double t0 = now();
    result = setupvt::check_normal_form(file.fd(), pass, kCheckBuffer, head, size);
    best = std::min(best, now() - t0);
  }
  std::string outcome = "(unreadable)";
  if (result == setupvt::NormalFormCheck::kNormal) outcome = "(in normal form, " + std::to_string(size) + " B)";
  if (result == setupvt::NormalFormCheck::kNotNormal) outcome = "(not in normal form: stopped at the first edit)";
  print("(a) check_normal_form, 256 KiB buffer", best, text.size(), outcome);
}

// (b) The pass over the text in memory, without and with the place.
void time_pass(const std::string& text, const setupvt::SettingValue& value) {
  double best_find = 1e9, best_set = 1e9;
  std::size_t edits_find = 0, edits_set = 0;
  setupvt::ValuePlace place;
  for (int run = 0; run < kRuns; ++run) {
    CountEdits sink;
    setupvt::NormalFormEdits pass(value, nullptr);
    const double t0 = now();
    pass.feed(text, 0, sink);
    pass.finish(text.size(), sink);
    best_find = std::min(best_find, now() - t0);
    place = pass.place();
    edits_find = sink.edits;
  }
  for (int run = 0; run < kRuns; ++run) {
    CountEdits sink;
    setupvt::NormalFormEdits pass(value, &place);
    const double t0 = now();
    pass.feed(text, 0, sink);
    pass.finish(text.size(), sink);
    best_set = std::min(best_set, now() - t0);
    edits_set = sink.edits;
  }
  print("(b) NormalFormEdits, finding the place", best_find, text.size(), "(" + std::to_string(edits_find) + " edits)");
  print("(b) NormalFormEdits, with the place", best_set, text.size(), "(" + std::to_string(edits_set) + " edits)");
}

// (c) The whole change on a memfd that holds `text` before every run.
void time_set_value(const char* what, const std::string& text, const setupvt::SettingValue& value) {
  MemoryFile file;
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    file.put(text);
    const double t0 = now();
    try {
      setupvt::set_value(file.path(), value, no_interruption);
    } catch (const setupvt::Exception& error) {
      setupvt::take_up_error();
      std::printf("  %s: %s %.*s\n", what, error.class_name(), static_cast<int>(error.message().size()),
                  error.message().data());
      return;
    }
    best = std::min(best, now() - t0);
  }
  print(what, best, text.size(), "(" + std::to_string(text.size()) + " -> " + std::to_string(file.size()) + " B)");
}

void time_all(const char* what, const std::string& text, bool whole_change) {
  const setupvt::SettingValue value("Options", "ResbindLocation", kValue);
  std::printf("%s, %zu B:\n", what, text.size());
  time_check(text, value);
  time_pass(text, value);
  if (!whole_change) return;
  time_set_value("(c) set_value, same value", text, value);
  time_set_value("(c) set_value, value of another length", text,
                 setupvt::SettingValue("Options", "ResbindLocation", kOtherValue));
}

}  // namespace

int main(int argc, char** argv) {
  bool whole_change = true;
  std::size_t megabytes = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0) {
      whole_change = false;
    } else {
      megabytes = std::strtoul(argv[i], nullptr, 10);
    }
  }
  if (megabytes == 0) {
    std::fprintf(stderr, "usage: %s [-n] [MB]\n", argv[0]);
    return 2;
  }
  const std::string mixed = mixed_file(megabytes << 20);
  // Its normal form with the value set: the text that the edits make of it.
  const setupvt::SettingValue value("Options", "ResbindLocation", kValue);
  setupvt::NormalFormEdits finding(value, nullptr);
  CountEdits ignore;
  finding.feed(mixed, 0, ignore);
  finding.finish(mixed.size(), ignore);
  const setupvt::ValuePlace place = finding.place();
  setupvt::NormalFormEdits setting(value, &place);
  ApplyEdits apply(mixed);
  setting.feed(mixed, 0, apply);
  setting.finish(mixed.size(), apply);
  const std::string normal = apply.result();

  time_all("mixed file", mixed, whole_change);
  time_all("its normal form", normal, whole_change);
  return 0;
}
