// A large buffer (a settings file of many megabytes read whole, or its
// normal form) is written once from start to end. Asking for large pages
// for it saves most of the page faults, which are dear on virtual machines:
// a second run on a file of 100 MB took 0.46 s with them against 0.94 s
// without (the median of 7 runs each, on a 2-core virtual machine).
#pragma once

#include <cstddef>

namespace setupvt {

// Advice only: nothing changes when the system does not take it.
void advise_large_pages(void* buffer, std::size_t size);

}  // namespace setupvt
