// Writing the settings file back: its bytes are made equal to the image's
// normal form, in place (same inode, owner, mode and links), through the
// descriptor the load locked, by writing only the bytes that differ. A run
// that changes nothing writes nothing and only sets the modification time.
//
// A setup must never cost the user the settings this file keeps:
// - nothing is written unless the whole file was read, and the file-size
//   limit is checked before anything changes;
// - the file written is the one read and locked, through the same
//   descriptor: it is never opened a second time;
// - a write-back that fails puts back what the file held in the stretch it
//   changed, and its old length, before it raises (or removes the file the
//   run created);
// - no signal but SIGKILL and the processor faults can end the process
//   between the first byte that changes and the last.
// A SIGKILL, or a power cut before the system writes the data out (there is
// no fsync), can still cut the file.
#pragma once

#include <string>

#include "files/settings_in_place.h"
#include "files/settings_load.h"

namespace setupvt {

// Writes the image's normal form over the file, then closes it. Raises
// EFCreateError when the load could open the file only for reading, with the
// reason it could not open it for writing (nothing changed); EWriteError
// when a change would reach past the file-size limit (nothing changed; a
// run that changes nothing reaches no byte) or could not be written whole
// (the file put back as `loaded` found it).
void write_back(LoadedSettings& loaded, const std::string& path);

// Makes the change that plan_in_place() found, then closes the file. Raises
// EWriteError as write_back() does.
void write_in_place(LoadedSettings& loaded, const InPlaceChange& change, const std::string& path);

}  // namespace setupvt
