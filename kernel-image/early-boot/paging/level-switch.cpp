// What both roads share for a change of the paging level: the processor's support, the table an
// entry names, and the trampoline copy.
#include "early-boot/cpu/cpu.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

// Intel SDM vol. 2A, CPUID leaf 07H sub-leaf 0: ECX bit 16, LA57.
constexpr uint32_t kLeafStructuredFeatures = 7;
constexpr uint32_t kLa57EcxBit = uint32_t{1} << 16;

// SDM vol. 3A, 4.5: a table address occupies bits 12 up to the physical-address width, at most 51.
constexpr uint64_t kEntryAddressBits = 0x000FFFFFFFFFF000;

static_assert(PAGING_TRAMPOLINE_JUMP_FIELD + 6 <= PAGING_TRAMPOLINE_CODE_BYTES,
              "the far jump's target and selector lie inside the code");

}  // namespace

bool cpu_has_la57() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(0, 0, &eax, &ebx, &ecx, &edx);
  if (eax < kLeafStructuredFeatures) return false;
  cpuid_subleaf(kLeafStructuredFeatures, 0, &eax, &ebx, &ecx, &edx);
  return (ecx & kLa57EcxBit) != 0;
}

uint64_t table_address_of(uint64_t entry) { return entry & kEntryAddressBits & ~cbit_mask; }

void copy_paging_trampoline(uint8_t *dest, uint64_t run_address, size_t length) {
  memcpy(dest, paging_level_trampoline, length);
  uint16_t field;
  memcpy(&field, paging_level_trampoline + kTrampolineCodeBytes, sizeof(field));
  uint32_t target;
  memcpy(&target, dest + field, sizeof(target));
  target += static_cast<uint32_t>(run_address);
  memcpy(dest + field, &target, sizeof(target));
}

}  // namespace early
