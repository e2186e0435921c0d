// The test kernel's own identity map of the first 4 GiB, loaded before it reads anything the loader
// handed over (only the report of the loader's own translation comes first). A kernel proper sets
// up its mappings early as well: the boot-loader road hands over its boot mapping, which covers
// only what the early-boot code touched (the image, the page, the command line, setup_data and
// whatever faulted in), and no IDT that could extend it.
#include "report.h"

namespace test_kernel {
namespace {

constexpr uint64_t kPresentWritable = 0x3;
constexpr uint64_t kLargePage = 0x80;
constexpr uint64_t kCr4La57 = uint64_t{1} << 12;

// A five-level top (used only under LA57), a four-level top, a third-level table and four page
// directories of 2 MiB pages. In the zero-filled data, which the entry clears.
alignas(4096) uint64_t tables[7][512];

uint64_t address_of(const uint64_t *table) { return reinterpret_cast<uintptr_t>(table); }

}  // namespace

void map_low_memory() {
  uint64_t *pml5 = tables[0], *pml4 = tables[1], *pdpt = tables[2];
  pml4[0] = address_of(pdpt) | kPresentWritable;
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t *pd = tables[3 + i];
    pdpt[i] = address_of(pd) | kPresentWritable;
    for (uint64_t j = 0; j < 512; ++j) pd[j] = (i << 30 | j << 21) | kPresentWritable | kLargePage;
  }
  uint64_t cr4;
  __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
  uint64_t top = address_of(pml4);
  if (cr4 & kCr4La57) {
    pml5[0] = top | kPresentWritable;
    top = address_of(pml5);
  }
  __asm__ volatile("mov %0, %%cr3" : : "r"(top) : "memory");
}

}  // namespace test_kernel
