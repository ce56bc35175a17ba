#include "base/shown_address.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace setupvt {
namespace {

[[gnu::noinline]] int in_this_program() { return 1; }
int g_in_this_program_data = 1;

// An address of this program is its offset from where the loader put it
// (as dladdr tells) plus the fixed base; any other is shown as it is.
TEST(ShownAddress, ProgramAddressesAreOffsetsFromTheFixedBaseOthersStay) {
  const auto code = reinterpret_cast<CodeAddress>(&in_this_program);
  Dl_info program;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(code), &program), 0);
  const auto base = reinterpret_cast<CodeAddress>(program.dli_fbase);
  ASSERT_NE(base, kShownBase) << "this test program is not position-independent";
  int on_the_stack = 0;
  const struct {
    const char* name;
    CodeAddress address, shown;
  } cases[] = {
      {"code", code, code - base + kShownBase},
      {"data", reinterpret_cast<CodeAddress>(&g_in_this_program_data),
       reinterpret_cast<CodeAddress>(&g_in_this_program_data) - base + kShownBase},
      {"the program's first byte", base, kShownBase},
      {"the C library", reinterpret_cast<CodeAddress>(&::getpid), reinterpret_cast<CodeAddress>(&::getpid)},
      {"the stack", reinterpret_cast<CodeAddress>(&on_the_stack), reinterpret_cast<CodeAddress>(&on_the_stack)},
      {"null", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_address(c.address), c.shown) << c.name;
}

}  // namespace
}  // namespace setupvt
