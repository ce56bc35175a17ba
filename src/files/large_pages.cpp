/*
 * Advises the kernel to back a big buffer with huge pages.
 */
#include "files/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace setupvt {
namespace {
constexpr std::size_t kLargePage = 2 * 1024 * 1024;
constexpr std::uintptr_t kPage = 4096;
}  // namespace

void advise_large_pages(void* buffer, std::size_t size) {
  if (size < 2 * kLargePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  // madvise refuses an unaligned start, so 0x1010 goes up to 0x2000; the end goes down, keeping
  // the range inside the buffer.
  const std::uintptr_t aligned = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (begin + size) & ~(kPage - 1);
  static_cast<void>(madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE));
}

}  // namespace setupvt
