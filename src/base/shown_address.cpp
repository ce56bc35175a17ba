#include "base/shown_address.h"

// The linker's marks of where the loaded program begins (its ELF header) and
// ends (past its data); their addresses are taken relative to the code, so
// reading them needs neither a call nor a relocation.
extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));
extern "C" const char _end[] __attribute__((visibility("hidden")));

namespace setupvt {

CodeAddress shown_address(CodeAddress address) {
  const auto start = reinterpret_cast<CodeAddress>(__ehdr_start);
  const auto end = reinterpret_cast<CodeAddress>(_end);
  if (address < start || address >= end) return address;
  return address - start + kShownBase;
}

}  // namespace setupvt
