// Mixed mode: the stub's 64-bit code on 32-bit UEFI firmware. The 32-bit entries (mixed-entry.S)
// switch the processor to long mode under page tables of their own and clear the
// firmware-is-64-bit flag; from then on every firmware call leaves long mode for the length of the
// call through mixed_call_thunk. efi-call.h is the only caller.
#pragma once

#include "efi-entry/visibility.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// The most 32-bit argument cells a firmware function is given.
inline constexpr unsigned kMixedCallCells = 8;

}  // namespace efi_stub

// uint32_t mixed_call_thunk(function, a1 .. a8): calls the 32-bit firmware function at the 32-bit
// address function with the low halves of a1 .. a8 as its eight cdecl arguments, in 32-bit
// protected mode without paging, and returns its 32-bit status. System V call; keeps RBX, RBP and
// R12 to R15 (the processor does not keep upper halves or R8 to R15 over the excursion); the stack
// and the code lie below 4 GiB. Interrupts are off again on return. Host builds link a recording
// stand-in (host/mixed-host.cpp).
extern "C" STUB_HIDDEN uint32_t mixed_call_thunk(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
