/*
 * Builds the report of an error in fixed stack buffers and sends it to standard error.
 * write_failure_report looks up the module by the raw address but passes on the shown one;
 * build_report fills the converted template through an Appender. The view it returns points into
 * the caller's buffer, which must outlive it.
 */
#include "setup/failure_report.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/failure_texts.h"
#include "base/message_template.h"
#include "base/shown_address.h"

namespace setupvt {
namespace {

constexpr std::string_view kTemplate = "Exception %s in Modul %s bei %p.\n%s%s\n";
constexpr std::size_t kModuleLimit = 4095;

// Appends to a fixed buffer, dropping what does not fit.
class Appender {
 public:
  Appender(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void append(std::string_view text) {
    // used_ never exceeds capacity_, so the subtraction cannot wrap: with 1020 of 1023 bytes used,
    // a 10-byte text adds 3 and later ones nothing.
    const std::size_t taken = std::min(text.size(), capacity_ - used_);
    std::memcpy(out_ + used_, text.data(), taken);
    used_ += taken;
  }
  std::string_view text() const { return {out_, used_}; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace

std::string_view build_report(std::string_view class_name, std::string_view module, CodeAddress address,
                              std::string_view message, char (&out)[kReportLimit]) {
  char converted[128];
  const std::string_view converted_template = failure_texts::convert_into(kTemplate, converted, sizeof converted);
  AddressDigits digits;
  const std::string_view formatted = format_address(address, digits);
  // The test for empty comes first, as back() needs at least one byte. "Disk full" gains a period,
  // "Disk full." does not.
  const bool needs_period = !message.empty() && message.back() != '.';

  Appender report(out, kReportLimit);
  // The values stand in the order of the template's placeholders. An overlong message also costs
  // the report its final line feed.
  fill_template(converted_template, {class_name, module, formatted, message, needs_period ? "." : ""}, report);
  return report.text();
}

std::string_view module_name(CodeAddress address) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return "<unknown>";
  std::string_view name = info.dli_fname;
  const std::size_t slash = name.rfind('/');
  // "/opt/app/setupVT" becomes "setupVT"; a name without a slash stays whole.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.substr(0, kModuleLimit);
}

void write_failure_report(const Exception& error) {
  char buffer[kReportLimit];
  const std::string_view report = build_report(error.class_name(), module_name(error.address()),
                                               shown_address(error.address()), error.message(), buffer);
  // One write, never retried: a standard error that is closed or cannot take
  // the text loses the report, and the process ends the same way.
  const ssize_t written = ::write(2, report.data(), report.size());
  static_cast<void>(written);
}

}  // namespace setupvt
