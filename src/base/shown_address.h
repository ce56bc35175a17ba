// Code addresses as the failure report shows them. The program is
// position-independent, and address-space randomisation loads it at another
// place in every run; an address inside it is shown as its offset in the
// program plus kShownBase, so that the same statement shows the same address
// in every run, on the x86-64 and the i386 build alike. Any other address
// (the C library's code, the memory that a faulting access touched) is shown
// as it is.
#pragma once

#include "base/errors.h"

namespace setupvt {

// Where the x86-64 linker puts a program that is not position-independent.
constexpr CodeAddress kShownBase = 0x00400000;

// `address` as the report shows it. Takes no call: safe in a signal handler.
CodeAddress shown_address(CodeAddress address);

}  // namespace setupvt
