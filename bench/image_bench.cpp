// Times the settings image on a large mixed file and on its normal form:
// loading and set_string, normalised_size, write_normalised into a sink that
// keeps nothing, and the normal-form check and edit, in ns per byte of the
// file (the least CPU time of a few runs; the default file is 100 MB). Not
// part of the build:
//   g++ -O2 -std=c++17 -fno-pie -no-pie -Isrc bench/image_bench.cpp
//       build/src/libsetupvt_core.a -o build/image_bench
//   build/image_bench [MB]
// Built with the settings_image.{h,cpp} of an earlier commit instead of the
// library (-I to their copy, the .cpp in place of the .a), it times that
// image, without the normal-form check.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/settings_image.h"
#if __has_include("files/settings_normal_form.h")
#include "files/settings_normal_form.h"
#define HAS_NORMAL_FORM 1
#endif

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

setupvt::Bytes bytes_of(const std::string& text) {
  setupvt::Bytes bytes{std::unique_ptr<char[]>(new char[text.size()]), text.size()};
  std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
}

struct Discard : setupvt::SettingsImage::Output {
  std::size_t total = 0;
  bool take(std::string_view piece) override {
    total += piece.size();
    return true;
  }
};

double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);  // CPU time: the machine may be busy
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kRuns = 7;
const char* const kValue = "/opt/kylix3/bin/resbind";

// Best time of set_string, of normalised_size after it and of
// write_normalised, in ns per byte.
void time_full(const char* what, const std::string& file) {
  static char buffer[256 * 1024];
  double best_set = 1e9, best_size = 1e9, best_write = 1e9;
  std::size_t written = 0;
  for (int run = 0; run < kRuns; ++run) {
    setupvt::Bytes bytes = bytes_of(file);
    const double t0 = now();
    setupvt::SettingsImage image(std::move(bytes));
    image.set_string("Options", "ResbindLocation", kValue);
    const double t1 = now();
    const std::size_t size = image.normalised_size();
    const double t2 = now();
    Discard out;
    image.write_normalised(out, buffer, sizeof buffer);
    const double t3 = now();
    best_set = std::min(best_set, t1 - t0);
    best_size = std::min(best_size, t2 - t1);
    best_write = std::min(best_write, t3 - t2);
    written = out.total;
    if (written != size) std::printf("normalised_size %zu, written %zu\n", size, written);
  }
  const double n = static_cast<double>(file.size());
  std::printf("%-30s set_string %.3f, normalised_size %.3f, write_normalised %.3f, all %.3f ns/B (%zu -> %zu B)\n",
              what, best_set * 1e9 / n, best_size * 1e9 / n, best_write * 1e9 / n,
              (best_set + best_size + best_write) * 1e9 / n, file.size(), written);
}

#ifdef HAS_NORMAL_FORM
void time_edit(const char* what, const std::string& file) {
  double best_predicate = 1e9, best_edit = 1e9;
  bool normal = false, offered = false;
  for (int run = 0; run < kRuns; ++run) {
    const double t0 = now();
    normal = setupvt::is_normal_form(file);
    const double t1 = now();
    setupvt::SettingsImage image(bytes_of(file));
    const double t2 = now();
    image.set_string("Options", "ResbindLocation", kValue);
    offered = image.as_edit().has_value();
    const double t3 = now();
    best_predicate = std::min(best_predicate, t1 - t0);
    best_edit = std::min(best_edit, t3 - t2);
  }
  const double n = static_cast<double>(file.size());
  std::printf("%-30s is_normal_form %.3f ns/B (%s), set_string + as_edit %.3f ns/B (%s)\n", what,
              best_predicate * 1e9 / n, normal ? "true" : "false", best_edit * 1e9 / n, offered ? "edit" : "no edit");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::string mixed = mixed_file(megabytes << 20);
  setupvt::SettingsImage image(bytes_of(mixed));
  image.set_string("Options", "ResbindLocation", kValue);
  const std::string normal = image.normalised_text();
  time_full("mixed file, full path:", mixed);
  time_full("its normal form, full path:", normal);
#ifdef HAS_NORMAL_FORM
  time_edit("mixed file, fast path:", mixed);
  time_edit("its normal form, fast path:", normal);
#endif
  return 0;
}
