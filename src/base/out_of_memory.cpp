#include "base/out_of_memory.h"

#include <limits>
#include <new>

namespace setupvt {
namespace {

void on_memory_refused();

// Made before main, taking no memory: its message is prepared apart.
const EOutOfMemory g_out_of_memory(reinterpret_cast<CodeAddress>(&on_memory_refused));

void on_memory_refused() { raise_error(g_out_of_memory); }

}  // namespace

void arm_out_of_memory() { std::set_new_handler(on_memory_refused); }

std::size_t memory_size(std::uint64_t bytes, std::uint64_t most) {
  if (bytes > most) on_memory_refused();
  if constexpr (sizeof(std::size_t) < sizeof bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max()) on_memory_refused();
  }
  return static_cast<std::size_t>(bytes);
}

const EOutOfMemory& out_of_memory_error() { return g_out_of_memory; }

}  // namespace setupvt
