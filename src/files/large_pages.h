// A large buffer (a settings file of many megabytes, read whole) is written
// once from start to end. Asking for large pages for it saves most of the
// page faults, which are dear on virtual machines.
#pragma once

#include <cstddef>

namespace setupvt {

// Advice only: nothing changes when the system does not take it.
void advise_large_pages(void* buffer, std::size_t size);

}  // namespace setupvt
