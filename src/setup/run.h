// The setup run: the dialogue, the checks of the Kylix directory, and the
// three files in their fixed order. Returns after the two closing lines; a
// failed check ends the process with status 1; any other failure leaves as
// an error.
#pragma once

namespace setupvt {

// `argument0` is the process's argument 0, or null when it has none.
void run_setup(const char* argument0);

}  // namespace setupvt
