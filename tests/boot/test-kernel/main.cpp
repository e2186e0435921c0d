// The test kernel: a kernel proper of our own that the boot tests start through kimage. It reports
// what it was handed and how it was placed on debugcon, then ends QEMU with the success status.
#include "boot-protocol/bootparam.h"
#include "cpu.h"
#include "debugcon.h"
#include "relocation-probe.h"
#include "report.h"

#pragma GCC visibility push(hidden)
extern "C" char _text[];
#pragma GCC visibility pop

namespace test_kernel {
namespace {

constexpr uint64_t kRflagsIf = uint64_t{1} << 9;  // SDM vol. 1, 3.4.3: interrupt enable

// AMD APM vol. 3, CPUID Fn8000_0000 and Fn8000_001F: the highest extended leaf and, where the
// processor has it, the memory-encryption leaf (EAX bit 1: SEV).
constexpr uint32_t kLeafExtMax = 0x80000000;
constexpr uint32_t kLeafMemoryEncryption = 0x8000001F;

uint32_t cpuid_eax(uint32_t leaf) {
  uint32_t eax, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(0));
  return eax;
}

void report_cpu(uint64_t entry_rflags) {
  Line("cr4_la57").dec((read_cr4() & kCr4La57) != 0);
  Line("rflags_if").dec((entry_rflags & kRflagsIf) != 0);
  const uint32_t ext_max = cpuid_eax(kLeafExtMax);
  Line("cpuid_ext_max").hex(ext_max);
  if (ext_max >= kLeafMemoryEncryption) Line("cpuid_sev_eax").hex(cpuid_eax(kLeafMemoryEncryption));
}

void report_placement() {
  Line("load_address").hex(reinterpret_cast<uintptr_t>(_text));
  RelocationReport r = probe_relocations();
  Line("relocs_64").dec(r.count64);
  Line("relocs_32").dec(r.count32);
  Line("reloc_delta").hex(r.delta);
  Line("relocs_consistent").dec(r.consistent);
  Line("reloc_delta_aligned").dec(r.delta % 0x200000 == 0);
}

}  // namespace
}  // namespace test_kernel

// Called by test_kernel_entry (entry.S) with the boot-parameters page, on the kernel's own stack,
// with the direction flag clear. The entry disabled interrupts only after its caller's state was
// taken, so RFLAGS.IF is read from the flags the entry found.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void test_kernel_main(
    const boot_protocol::boot_params *bp, uint64_t entry_rflags) {
  using namespace test_kernel;
  Line("test_kernel").str("start");
  Line("boot_params").hex(reinterpret_cast<uintptr_t>(bp));
  report_cpu(entry_rflags);
  report_paging(bp);  // the loader's translation, before the kernel's own replaces it
  map_low_memory();
  report_placement();
  if (bp != nullptr) {
    report_boot_params(*bp);
    report_initrd(*bp);
    report_efi_tables(*bp);
    report_devices(*bp);
    hold_if_asked(*bp);
  }
  Line("test_kernel").str("done");
  exit_qemu(kExitSuccess);
}
