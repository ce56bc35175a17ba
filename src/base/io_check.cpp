/*
 * Keeps one pending error code, 0 for none, and clears it before raising, so each failure is
 * raised once.
 */
#include "base/io_check.h"

namespace setupvt {
namespace {
int g_pending_io_error = 0;
}  // namespace

void set_io_error(int code) {
  if (g_pending_io_error == 0) g_pending_io_error = code;
}

void io_check(CodeAddress address) {
  if (g_pending_io_error == 0) return;
  const int code = g_pending_io_error;
  g_pending_io_error = 0;
  raise_error(EInOutError(code, address));
}

}  // namespace setupvt
