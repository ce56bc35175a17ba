// The settings file Vorlanta.ini, in the directory that argument 0 names.
// The run records in it where the resource binder lives; every other section
// and key stays. The file is read whole, changed in memory and written back
// whole in its normal form, in place (same inode, owner, mode and links).
//
// A setup must never cost the user the settings this file keeps:
// - one writer at a time: the file is locked (flock, exclusive) from before
//   it is read until its new text is written, so that a second run, or a
//   tool that honours the lock, loads what the first one wrote;
// - nothing is written unless the whole file was read, and a write-back that
//   fails puts back what the file held (or removes the file the run
//   created) before it raises;
// - no signal but a processor fault can end the process between the
//   truncation and the last byte, and the file-size limit is checked first.
// A SIGKILL, or a power cut before the system writes the data out (there is
// no fsync), can still cut the file.
#pragma once

#include <string>
#include <string_view>

#include "files/settings_image.h"

namespace setupvt {

// The directory part of argument 0 (up to its last "/", nothing resolved)
// and "Vorlanta.ini". A missing argument 0 counts as the empty text.
std::string settings_file_path(const char* argument0);

// An open descriptor, closed (and so unlocked) when it goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// The file as loaded.
struct LoadedSettings {
  SettingsImage image;
  // Open from the load on, locked unless the system refused the lock. Not
  // open where the path is a dangling symbolic link: the write-back creates
  // its target through it.
  OpenFile file;
  bool locked = false;
  bool writable = false;  // `file` is open for writing: the write-back uses it
  bool regular = true;    // a regular file, not a device, FIFO or socket
  bool created = false;   // there was no file: it is this run's, empty
};

// The file as an image, empty when it does not exist (then created, empty,
// and locked). Raises EFOpenError when it exists but cannot be opened, or
// keeps being replaced while the run waits for its lock; EFCreateError when
// a missing file cannot be created; EReadError when it cannot be read.
LoadedSettings load_settings(const std::string& path);

// Writes the image's normal form over the file, then closes it. Raises
// EFCreateError when the file cannot be opened for writing (nothing
// changed), EWriteError when the text is larger than the file-size limit
// allows (nothing changed) or could not be written whole (the file put back
// as `loaded` found it).
void write_back(LoadedSettings& loaded, const std::string& path);

// The step of the run: ResbindLocation in [Options] set to `resbind_path`.
void record_resbind_location(const std::string& path, std::string_view resbind_path);

}  // namespace setupvt
