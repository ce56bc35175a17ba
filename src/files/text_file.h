// The text file through which the start script and the desktop entry are
// written. It is bound to a path, opened as create-and-truncate opens it,
// and written line by line through a buffer that reaches the system when it
// is full and at close. Open, each line and close are checked statements
// (base/io_check.h): a failure is raised as an EInOutError at the address
// right after the statement's call.
// After a close, the mode of the file that was written can still be set:
// through a copy of its descriptor, never again by its path, which someone
// may have pointed elsewhere in the meantime. The copy is made at the open,
// into a descriptor taken before it, so that it cannot fail for want of one
// once the file has changed.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/io_check.h"

namespace setupvt {

class TextFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Binds the file to `path`, closed with an empty buffer. Touches nothing.
  void assign(std::string path);
  // The files an open takes, once the links on the path are followed as
  // safe_open() follows them.
  enum class Accepts {
    // Any file, as a shell's redirection opens it: the open of a FIFO waits
    // for a reader (a keyboard signal abandons it), a device gets the bytes.
    kAnyFile,
    // A regular file only, or none yet (one is created): the open never
    // waits (O_NONBLOCK: a FIFO without a reader fails it with ENXIO, a
    // file under another process's lease with EWOULDBLOCK) and never makes a
    // terminal the run's own (O_NOCTTY). Anything else that it opens fails
    // it (EINVAL) before a byte or a mode reaches it: a FIFO that has a
    // reader, a device. Once the file is found to be a regular one, its
    // writes are blocking ones, as after any other open.
    kRegularFile,
  };

  // What open(O_WRONLY | O_CREAT | O_TRUNC, 0666) does, as safe_open() opens
  // it, with the file emptied only once it is open: for root, a file that
  // has other names too is refused (EACCES) before it changes, since another
  // user may have linked someone else's file there. Without a descriptor to
  // spare for the copy, it fails (EMFILE) before anything is opened.
  SETUPVT_CHECKED_STATEMENT void open_for_writing(Accepts accepts = Accepts::kAnyFile);
  // The text and one LF. When a write fails, the buffered bytes and the rest
  // of the line are dropped.
  SETUPVT_CHECKED_STATEMENT void write_line(std::string_view text);
  // Writes what is buffered, then closes. When that write fails the file
  // stays open; when close fails it counts as closed all the same.
  SETUPVT_CHECKED_STATEMENT void close();
  // After a successful close: sets the mode of the file just closed, where
  // it is a regular file; a device, FIFO or socket keeps its own, as does a
  // file whose mode cannot be set (not reported).
  void set_mode(mode_t mode);

  bool is_open() const { return static_cast<bool>(file_); }
  const std::string& path() const { return path_; }

 private:
  bool append(std::string_view bytes);
  bool flush();

  std::string path_;
  FileDescriptor file_;
  FileDescriptor copy_;   // a duplicate of file_, kept past the close for set_mode()
  bool regular_ = false;  // what was opened is a regular file
  std::size_t used_ = 0;
  std::array<char, kBufferSize> buffer_;
};

}  // namespace setupvt
