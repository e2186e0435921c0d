// Host stand-ins for the SEV guest instructions of sev/sev-hw.h: each is handed to the fake
// hypervisor a test installed in host::sev_hardware. Without one the machine is no SEV guest, where
// these instructions would fault, and the test stops with a message naming the instruction.
#include <stdio.h>
#include <stdlib.h>

#include "early-boot/host/host-seams.h"
#include "early-boot/sev/sev-hw.h"

namespace early {
namespace {

host::sev_platform &platform(const char *instruction) {
  if (host::sev_hardware == nullptr) {
    fprintf(stderr, "early-boot host build: %s without a fake hypervisor\n", instruction);
    abort();
  }
  return *host::sev_hardware;
}

constexpr uint64_t kInterruptFlag = 1u << 9;

}  // namespace

host::sev_platform *host::sev_hardware;

void sev_vmgexit() { platform("VMGEXIT").vmgexit(); }

uint32_t sev_pvalidate(uint64_t address, bool huge, bool validate, bool *unchanged) {
  return platform("PVALIDATE").pvalidate(address, huge, validate, unchanged);
}

uint32_t sev_rmpadjust(uint64_t address, bool huge, uint64_t attributes) {
  return platform("RMPADJUST").rmpadjust(address, huge, attributes);
}

uint8_t sev_svsm_vmgexit(svsm_call_block *call) { return platform("the SVSM call").svsm_vmgexit(call); }

uint64_t sev_save_flags_and_disable_interrupts() {
  host::sev_platform &cpu = platform("CLI");
  const uint64_t flags = cpu.interrupt_flag() ? kInterruptFlag : 0;
  cpu.interrupts_changed(false);
  return flags;
}

void sev_restore_interrupts(uint64_t flags) {
  if (flags & kInterruptFlag) platform("STI").interrupts_changed(true);
}

}  // namespace early
