/*
 * Builds each message from a converted German template, adding path and system text for open and
 * create failures, and hands a typed exception to raise_error.
 */
#include "files/settings_errors.h"

#include <cstring>

#include "base/failure_texts.h"
#include "base/message_template.h"
#include "files/absolute_path.h"

namespace setupvt {
namespace {

std::string system_text(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static text and leave buffer untouched, so its result is what
  // gets copied, before buffer goes out of scope.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

void raise_open_error(const std::string& path, int error, CodeAddress address) {
  // Only the template passes through convert here; the path, then the system text, fill its two %s
  // afterwards.
  raise_error(EFOpenError(fill_template(failure_texts::convert("Datei %s kann nicht geöffnet werden. %s"),
                                        {absolute_form(path), system_text(error)}),
                          address));
}

void raise_create_error(const std::string& path, int error, CodeAddress address) {
  raise_error(EFCreateError(fill_template(failure_texts::convert("Datei \"%s\" kann nicht erstellt werden. %s"),
                                          {absolute_form(path), system_text(error)}),
                            address));
}

// With no path or error number in the message, only address tells one failed read from another.
void raise_read_error(CodeAddress address) {
  raise_error(EReadError(failure_texts::convert("Stream-Lesefehler"), address));
}

void raise_write_error(CodeAddress address) {
  raise_error(EWriteError(failure_texts::convert("Stream-Schreibfehler"), address));
}

}  // namespace setupvt
