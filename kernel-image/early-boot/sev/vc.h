// The #VC handlers' context: one per exception, cleared at entry. Internal to the SEV guest support
// and its tests.
#pragma once

#include "early-boot/cpu/register-frame.h"
#include "early-boot/decoder/insn.h"
#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// CPUID's opcode: the two-byte escape, then A2.
inline constexpr uint8_t kTwoByteEscape = 0x0F;
inline constexpr uint8_t kCpuidOpcode = 0xA2;

struct vc_context {
  register_frame *regs;
  uint8_t insn_bytes[15];  // the bytes at the saved RIP, which insn decodes
  insn_state insn;
  // An exception the hypervisor asks the guest to take instead (ghcb_hv_call).
  uint64_t exception_vector;
  uint64_t exception_error_code;
};

// Decodes the instruction at the saved RIP: 0, or 3 when it cannot be decoded completely.
int vc_decode_current_insn(vc_context *ctxt);

}  // namespace early
