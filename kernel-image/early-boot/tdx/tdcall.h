// The two TDCALL primitives (tdcall.S) and the register block they marshal. TDCALL (Intel TDX
// module ABI) enters the TDX module with the leaf number in RAX and the leaf's operands in general
// registers; the module answers with a status in RAX and its outputs in the same registers.
#pragma once

#include "early-boot/tdx/tdcall-layout.h"
#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

struct tdx_register_block {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(offsetof(tdx_register_block, rcx) == TDX_BLOCK_RCX);
static_assert(offsetof(tdx_register_block, rdx) == TDX_BLOCK_RDX);
static_assert(offsetof(tdx_register_block, r8) == TDX_BLOCK_R8);
static_assert(offsetof(tdx_register_block, r9) == TDX_BLOCK_R9);
static_assert(offsetof(tdx_register_block, r10) == TDX_BLOCK_R10);
static_assert(offsetof(tdx_register_block, r11) == TDX_BLOCK_R11);
static_assert(offsetof(tdx_register_block, r12) == TDX_BLOCK_R12);
static_assert(offsetof(tdx_register_block, r13) == TDX_BLOCK_R13);
static_assert(offsetof(tdx_register_block, r14) == TDX_BLOCK_R14);
static_assert(offsetof(tdx_register_block, r15) == TDX_BLOCK_R15);
static_assert(offsetof(tdx_register_block, rbx) == TDX_BLOCK_RBX);
static_assert(offsetof(tdx_register_block, rdi) == TDX_BLOCK_RDI);
static_assert(offsetof(tdx_register_block, rsi) == TDX_BLOCK_RSI);
static_assert(sizeof(tdx_register_block) == TDX_BLOCK_SIZE);

// TDCALL leaves (Intel TDX module ABI).
inline constexpr uint64_t kTdgVpVmcall = 0;       // TDG.VP.VMCALL: a request to the host (TDVMCALL)
inline constexpr uint64_t kTdgMemPageAccept = 6;  // TDG.MEM.PAGE.ACCEPT

}  // namespace early

// Both run in 64-bit mode on any stack and return the TDCALL status (RAX after the instruction).
// tdcall_basic loads RCX, RDX and R8-R11 from the block and writes nothing back. tdcall_full loads
// all 13 registers, stores all 13 back into the block and clears those that carried the module's
// or the host's values before it returns.
extern "C" EARLY_HIDDEN uint64_t tdcall_basic(uint64_t leaf, early::tdx_register_block *block);
extern "C" EARLY_HIDDEN uint64_t tdcall_full(uint64_t leaf, early::tdx_register_block *block);
