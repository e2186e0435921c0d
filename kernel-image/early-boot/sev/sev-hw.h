// The instructions only an SEV guest executes: VMGEXIT, PVALIDATE, RMPADJUST, the SVSM call, and
// the interrupt flag around the SVSM's page validation. The MSRs (the GHCB MSR 0xC0010130, the SEV
// status MSR 0xC0010131) and CPUID go through the general CPU seam (cpu/cpu.h). The image build
// inlines the instructions, as bytes where the assembler lacks the mnemonic; host builds
// (KIMAGE_HOST) link host/sev-host.cpp instead, which hands every one of them to the fake
// hypervisor a test installs (host/host-seams.h).
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// The SVSM call as the guest issues it: the calling area (whose byte 0 is the call-pending flag),
// the five input registers and what the SVSM leaves in them.
struct svsm_call_block {
  uint8_t *caa;
  uint64_t rax, rcx, rdx, r8, r9;
  uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

#if KIMAGE_HOST
void sev_vmgexit();
// PVALIDATE of the page at address (4 KiB when huge is false): the return code, and in *unchanged
// the carry flag (set when the page's validation state was already what was asked).
uint32_t sev_pvalidate(uint64_t address, bool huge, bool validate, bool *unchanged);
uint32_t sev_rmpadjust(uint64_t address, bool huge, uint64_t attributes);
// Loads RAX, RCX, RDX, R8, R9 from the block, sets the call-pending byte, VMGEXIT, takes the
// pending byte back with an atomic exchange against 0 and stores the five registers into the
// block's outputs. Returns the pending byte as the exchange found it.
uint8_t sev_svsm_vmgexit(svsm_call_block *call);
// RFLAGS, then CLI; and STI when the saved RFLAGS had IF set.
uint64_t sev_save_flags_and_disable_interrupts();
void sev_restore_interrupts(uint64_t flags);
#else
// VMGEXIT (AMD APM vol. 3): F3 0F 01 D9, REP VMMCALL to an assembler that does not know it.
inline void sev_vmgexit() { __asm__ volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }

// PVALIDATE (AMD APM vol. 3): F2 0F 01 FF with RAX = address, ECX = page size (0: 4 KiB, 1: 2 MiB),
// EDX = 1 to validate, 0 to rescind; EAX returns the result, CF is set when nothing changed.
inline uint32_t sev_pvalidate(uint64_t address, bool huge, bool validate, bool *unchanged) {
  uint32_t result;
  uint8_t carry;
  __asm__ volatile(".byte 0xf2, 0x0f, 0x01, 0xff\n\tsetc %1"
                   : "=a"(result), "=qm"(carry)
                   : "a"(address), "c"(static_cast<uint32_t>(huge)), "d"(static_cast<uint32_t>(validate))
                   : "memory", "cc");
  *unchanged = carry != 0;
  return result;
}

// RMPADJUST (AMD APM vol. 3): F3 0F 01 FE with RAX = address, RCX = page size, RDX = target VMPL
// and permissions; fails unless the guest runs at a more privileged VMPL than the target.
inline uint32_t sev_rmpadjust(uint64_t address, bool huge, uint64_t attributes) {
  uint32_t result;
  __asm__ volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                   : "=a"(result)
                   : "a"(address), "c"(static_cast<uint64_t>(huge)), "d"(attributes)
                   : "memory", "cc");
  return result;
}

// The SVSM call (SVSM specification, "Calling convention"): the registers carry the request and
// the result; the SVSM clears the pending byte when it has taken the call.
inline uint8_t sev_svsm_vmgexit(svsm_call_block *call) {
  register uint64_t r8 __asm__("r8") = call->r8;
  register uint64_t r9 __asm__("r9") = call->r9;
  uint64_t rax = call->rax, rcx = call->rcx, rdx = call->rdx;
  uint8_t pending = 0;
  __asm__ volatile(
      "movb $1, %[flag]\n\t"
      ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
      "xchgb %[pending], %[flag]"
      : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), [pending] "+q"(pending), [flag] "+m"(*call->caa)
      :
      : "memory");
  call->rax_out = rax;
  call->rcx_out = rcx;
  call->rdx_out = rdx;
  call->r8_out = r8;
  call->r9_out = r9;
  return pending;
}

inline uint64_t sev_save_flags_and_disable_interrupts() {
  uint64_t flags;
  __asm__ volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
  return flags;
}
inline void sev_restore_interrupts(uint64_t flags) {
  if (flags & (1u << 9)) __asm__ volatile("sti" : : : "memory");
}
#endif

}  // namespace early
