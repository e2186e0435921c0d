// The test kernel's own identity map of the first 4 GiB (and of the gigabytes it runs in, when it
// was placed above them), loaded before it reads anything the loader
// handed over (only the report of the loader's own translation comes first). A kernel proper sets
// up its mappings early as well: the boot-loader road hands over its boot mapping, which covers
// only what the early-boot code touched (the image, the page, the command line, setup_data and
// whatever faulted in), and no IDT that could extend it.
#include "cpu.h"
#include "report.h"

#pragma GCC visibility push(hidden)
extern "C" char _text[];
#pragma GCC visibility pop

namespace test_kernel {
namespace {

constexpr uint64_t kPresentWritable = 0x3;
constexpr uint64_t kLargePage = 0x80;

constexpr uint64_t kLowGigabytes = 4;
// The kernel's own gigabyte and the next (an image may straddle a boundary).
constexpr uint64_t kKernelGigabytes = 2;

// A five-level top (used only under LA57), a four-level top, a third-level table, four page
// directories of 2 MiB pages for the first 4 GiB and two for the kernel's own place above them.
// In the zero-filled data, which the entry clears.
alignas(4096) uint64_t tables[3 + kLowGigabytes + kKernelGigabytes][512];

uint64_t address_of(const uint64_t *table) { return reinterpret_cast<uintptr_t>(table); }

void map_gigabyte(uint64_t *pdpt, uint64_t *pd, uint64_t gigabyte) {
  pdpt[gigabyte] = address_of(pd) | kPresentWritable;
  for (uint64_t j = 0; j < 512; ++j) pd[j] = (gigabyte << 30 | j << 21) | kPresentWritable | kLargePage;
}

}  // namespace

void map_low_memory() {
  uint64_t *pml5 = tables[0], *pml4 = tables[1], *pdpt = tables[2];
  pml4[0] = address_of(pdpt) | kPresentWritable;
  for (uint64_t i = 0; i < kLowGigabytes; ++i) map_gigabyte(pdpt, tables[3 + i], i);
  // Placed above 4 GiB (within the first 512 GiB, which one third-level table covers), the kernel
  // keeps its code, data and stack mapped.
  const uint64_t own = reinterpret_cast<uintptr_t>(_text) >> 30;
  for (uint64_t i = 0; i < kKernelGigabytes; ++i)
    if (own + i >= kLowGigabytes && own + i < 512) map_gigabyte(pdpt, tables[3 + kLowGigabytes + i], own + i);
  uint64_t top = address_of(pml4);
  if (read_cr4() & kCr4La57) {
    pml5[0] = top | kPresentWritable;
    top = address_of(pml5);
  }
  __asm__ volatile("mov %0, %%cr3" : : "r"(top) : "memory");
}

}  // namespace test_kernel
