// Refused memory requests. Every allocation of the program goes through
// operator new; when the system refuses one, the error made before main is
// raised, so that reporting it takes no memory.
#pragma once

#include "base/errors.h"

namespace setupvt {

void arm_out_of_memory();

// That error, for a report made without raising it: where the C++ run-time
// has no memory left even for the exception object.
const EOutOfMemory& out_of_memory_error();

}  // namespace setupvt
