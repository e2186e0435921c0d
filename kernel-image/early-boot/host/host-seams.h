// What host builds (KIMAGE_HOST) put in place of the hardware and of the image build's payload.
#pragma once

#include <stdint.h>

#include "early-boot/startup/image-footprint.h"
#include "early-boot/unpack/payload.h"

namespace early {
struct svsm_call_block;
}

namespace early::host {

// Thrown where the image would halt for ever (fatal_error and everything else that halts), so a
// test or a fuzzer sees the halt and goes on.
struct halted {};

// The payload that unpack_kernel_image reads in place of the image's kernel_payload and sizes.
void set_kernel_payload(const kernel_payload_info &payload);

// The build identification text that current_version_banner gives in place of the one kimage-build
// writes into the image (at most 255 characters are kept); nullptr restores the default text.
void set_version_banner(const char *text);

// Where the image lies for the code that maps it or prints offsets from _head.
void set_image_footprint(const image_footprint &footprint);

// The port bus that the IN and OUT instructions reach in host builds. Unset (the default), any
// port access aborts the test: code under test must not believe it drove hardware it never saw.
// A test that runs code which installs the default port routines (the extraction entry does)
// points this at its fake bus.
struct port_bus {
  uint8_t (*in8)(uint16_t port);
  void (*out8)(uint8_t value, uint16_t port);
  void (*out16)(uint16_t value, uint16_t port);
};
extern port_bus ports;

// The processor that cpuid_subleaf, cpu_rdrand64 and cpu_rdtsc describe in host builds. Zeroed, as
// it starts, it answers every CPUID leaf with zeros (highest standard leaf 0: no RDRAND, no
// time-stamp counter), which keeps code that asks deterministic in tests that never set it.
struct fake_processor {
  struct cpuid_answer {
    uint32_t leaf, subleaf;
    uint32_t eax, ebx, ecx, edx;
  };
  cpuid_answer leaves[24];
  unsigned leaf_count;  // answers in use; other leaves read as zeros
  // When set, CPUID asks it instead of the answers above (an SEV-ES guest's CPUID raises #VC, and a
  // fake hypervisor serves it through the guest's handler). out receives EAX, EBX, ECX, EDX.
  void (*cpuid_trap)(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

  unsigned rdrand_failures;  // RDRAND attempts that fail before the first success; ~0u: all fail
  uint64_t rdrand_value;     // what a successful RDRAND delivers
  uint64_t tsc;              // what RDTSC reads

  // Model-specific registers: RDMSR of an index not listed reads 0; WRMSR of one not listed adds it
  // (a test that needs a refusal checks msr_writes instead).
  struct msr_value {
    uint32_t index;
    uint64_t value;
  };
  msr_value msrs[16];
  unsigned msr_count;

  uint64_t cr0, cr2, cr3, cr4;
  bool x87;                  // an x87 unit answers FNINIT/FNSTSW/FNSTCW (status 0, control 0x37F)
  uint64_t xcr0;             // what XGETBV(0) reads
  uint8_t idt_descriptor[10];  // the last descriptor given to LIDT

  // What the code under test executed.
  unsigned cpuid_count;
  unsigned rdrand_count;
  unsigned rdtsc_count;
  unsigned msr_writes;
  unsigned cr3_writes;
  unsigned idt_loads;
  unsigned clflush_count;
  unsigned x87_probes;

  // Run after every CR3 write with the new value: a test's stand-in for a translation that the new
  // tables give differently (a lying encryption-bit position, say).
  void (*on_cr3_write)(uint64_t cr3);
  uint8_t gdt_descriptor[10];  // the last descriptor given to LGDT
  unsigned gdt_loads;
  // The paging-level trampoline (call_paging_trampoline): the calls and the last code and table
  // addresses. on_trampoline runs at the call, before CR3 and CR4.LA57 change as the copy changes
  // them.
  unsigned trampoline_calls;
  uint64_t trampoline_code, trampoline_top;
  void (*on_trampoline)(uint64_t code, uint64_t top);
};
extern fake_processor processor;

// What the fake processor's answer list says for leaf and subleaf (zeros when it has none), without
// the trap: what the hardware, or a hypervisor asked for it, reports.
void hardware_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

// Fake physical memory. The early-boot code reaches physical addresses through physical_pointer
// (cpu/physical-memory.h); in host builds an address inside a window a test mapped is moved into
// that window's buffer, and any other address is taken as a host pointer as it stands (the
// boot-parameters page and the command line of most tests are plain host objects).
void map_physical(uint64_t base, void *buffer, uint64_t size);
void unmap_all_physical();

// What stands behind the SEV guest instructions of sev/sev-hw.h in host builds: a test installs a
// fake hypervisor (with its RMP and SVSM) here. With none installed, the machine is no SEV guest and
// any of these instructions aborts the test.
struct sev_platform {
  virtual ~sev_platform() = default;
  virtual void vmgexit() = 0;
  virtual uint32_t pvalidate(uint64_t address, bool huge, bool validate, bool *unchanged) = 0;
  virtual uint32_t rmpadjust(uint64_t address, bool huge, uint64_t attributes) = 0;
  // The SVSM call; returns the pending byte as the guest's exchange finds it.
  virtual uint8_t svsm_vmgexit(early::svsm_call_block *call) = 0;
  // The interrupt flag as CLI and STI leave it.
  virtual bool interrupt_flag() const = 0;
  virtual void interrupts_changed(bool enabled) = 0;
};
extern sev_platform *sev_hardware;

// What stands behind TDCALL in host builds: tdcall.S calls the fake TDX module a test installs here
// with the general registers as the instruction would hand them over, by register number (the
// numbering of the TDVMCALL register mask); what the module leaves in them is what the guest code
// finds after the instruction. With none installed the machine is no TDX guest, and a TDCALL aborts
// the test. The module must not throw: the assembly between it and the test keeps no unwind data.
inline constexpr unsigned kTdxGprCount = 16;
enum tdx_gpr : unsigned {
  kTdxRax = 0, kTdxRcx = 1, kTdxRdx = 2, kTdxRbx = 3, kTdxRsp = 4, kTdxRbp = 5, kTdxRsi = 6, kTdxRdi = 7,
  kTdxR8 = 8, kTdxR9 = 9, kTdxR10 = 10, kTdxR11 = 11, kTdxR12 = 12, kTdxR13 = 13, kTdxR14 = 14, kTdxR15 = 15,
};
struct tdx_module {
  virtual ~tdx_module() = default;
  // RAX holds the leaf on entry and the TDCALL status on return. RSP and RBP are not the module's
  // to change.
  virtual void tdcall(uint64_t gpr[kTdxGprCount]) = 0;
};
extern tdx_module *tdx_hardware;

}  // namespace early::host
