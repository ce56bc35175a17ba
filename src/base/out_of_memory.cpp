#include "base/out_of_memory.h"

#include <new>

#include "base/errors.h"

namespace setupvt {
namespace {

const EOutOfMemory* g_out_of_memory = nullptr;

void on_memory_refused() { raise_error(*g_out_of_memory); }

}  // namespace

void arm_out_of_memory() {
  static const EOutOfMemory error(reinterpret_cast<CodeAddress>(&on_memory_refused));
  g_out_of_memory = &error;
  std::set_new_handler(on_memory_refused);
}

}  // namespace setupvt
