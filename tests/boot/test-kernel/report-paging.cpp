// Whether the kernel runs on a translation that holds what it needs: its own code and its
// boot-parameters page, walked from CR3 through four or five levels (as CR4.LA57 says) the way the
// processor walks them (Intel SDM vol. 3A, 4.5). The tables are read through the identity map the
// loader left.
#include "report.h"

#include "cpu.h"
#include "debugcon.h"

#pragma GCC visibility push(hidden)
extern "C" char _text[];
#pragma GCC visibility pop

namespace test_kernel {
namespace {

constexpr uint64_t kPresent = 1;
constexpr uint64_t kLeaf = uint64_t{1} << 7;  // PS in a PDPT or PD entry
constexpr uint64_t kAddressBits = 0x000FFFFFFFFFF000;

// 1 when address is present at every level down to its leaf.
bool mapped(uint64_t address, unsigned levels) {
  uint64_t table = read_cr3() & kAddressBits;
  for (unsigned level = levels; level > 0; level--) {
    unsigned shift = 12 + 9 * (level - 1);
    uint64_t entry = reinterpret_cast<const volatile uint64_t *>(table)[(address >> shift) & 511];
    if ((entry & kPresent) == 0) return false;
    if (level == 1 || ((level == 2 || level == 3) && (entry & kLeaf) != 0)) return true;
    table = entry & kAddressBits;
  }
  return false;
}

}  // namespace

void report_paging(const boot_protocol::boot_params *bp) {
  const unsigned levels = (read_cr4() & kCr4La57) != 0 ? 5 : 4;
  Line("paging_levels").dec(levels);
  Line("mapped_text").dec(mapped(reinterpret_cast<uintptr_t>(_text), levels));
  if (bp != nullptr) Line("mapped_boot_params").dec(mapped(reinterpret_cast<uintptr_t>(bp), levels));
}

}  // namespace test_kernel
