// A root directory of the test's own, for a test whose runs reach the root
// directory (a run without a current directory or without HOME writes
// there): the test process enters a mount namespace of its own and a
// throw-away root that holds the machine's directories (bound, with all
// below them) and symbolic links, and nothing else: no file that the
// machine's root directory holds (a /startVT, a /Desktop) is seen, and what
// a run writes into the root directory lands in the throw-away one. Every
// child started meanwhile sees the same. Needs root; the test skips with
// the reason where it cannot be had.
#pragma once

#include <string>
#include <vector>

#include "harness/fd.h"
#include "harness/files.h"

namespace harness {

class PrivateRoot {
 public:
  PrivateRoot();
  // Back to the machine's root directory; the throw-away one is removed.
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  bool entered() const { return entered_; }
  const std::string& why() const { return why_; }  // where it was not entered

 private:
  // Back to the machine's root, every bind below the throw-away one undone.
  void leave();

  TempDir root_;
  UniqueFd machines_root_;
  std::string cwd_;
  std::vector<std::string> bound_;  // below root_
  bool entered_ = false;
  std::string why_;
};

}  // namespace harness
