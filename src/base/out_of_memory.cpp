#include "base/out_of_memory.h"

#include <new>

namespace setupvt {
namespace {

void on_memory_refused();

// Made before main, taking no memory: its message is prepared apart.
const EOutOfMemory g_out_of_memory(reinterpret_cast<CodeAddress>(&on_memory_refused));

void on_memory_refused() { raise_error(g_out_of_memory); }

}  // namespace

void arm_out_of_memory() { std::set_new_handler(on_memory_refused); }

const EOutOfMemory& out_of_memory_error() { return g_out_of_memory; }

}  // namespace setupvt
