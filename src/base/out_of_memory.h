// Refused memory requests. Every allocation of the program goes through
// operator new; when the system refuses one, the error made before main is
// raised, so that reporting it takes no memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/errors.h"

namespace setupvt {

void arm_out_of_memory();

// `bytes`, a size the program is about to ask for memory of, as a size of
// memory. More than this process can address (a file of 4 GiB or more on
// i386), or than `most` (what the object to hold it may hold: a string of
// the C++ library holds at most 1 GiB on i386), is a request the system
// refuses: the error is raised at once, as for any refused request.
std::size_t memory_size(std::uint64_t bytes, std::uint64_t most = UINT64_MAX);

// That error, for a report made without raising it: where the C++ run-time
// has no memory left even for the exception object.
const EOutOfMemory& out_of_memory_error();

}  // namespace setupvt
