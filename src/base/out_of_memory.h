// Refused memory requests. Every allocation of the program goes through
// operator new; when the system refuses one, the error made when the failure
// handling was armed is raised, so that reporting it takes no memory.
#pragma once

namespace setupvt {

void arm_out_of_memory();

}  // namespace setupvt
