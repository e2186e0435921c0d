/*
 * Supplies, reads and walks x86-64 page tables held in ordinary host memory. TablePages hands
 * zeroed pages to the mapping builder, entry reads them back through the physical-memory seam, and
 * translate follows the entries from the top. The walk has five levels or four depending on the
 * global five_level_paging, which must therefore be set before it. FixedMemory claims the address
 * range in which build_startup_tables can lay out a 4 GiB identity map.
 */
#include "page-table-fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <stdexcept>

#include "early-boot/cpu/physical-memory.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/paging/paging-levels.h"

namespace ident_test {

TablePages::TablePages(size_t count) : count_(count) {
  // A count of zero still allocates one page, so page(0) is a usable address although alloc hands
  // nothing out.
  pages_ = static_cast<uint8_t *>(aligned_alloc(4096, count ? count * 4096 : 4096));
  if (!pages_) throw std::bad_alloc();
  memset(pages_, 0, count * 4096);
}

TablePages::~TablePages() { ::free(pages_); }

uint64_t TablePages::alloc(void *context) {
  TablePages *self = static_cast<TablePages *>(context);
  if (self->taken_ == self->count_) return 0;
  return self->page(self->taken_++);
}

void TablePages::free(uint64_t page, void *context) { static_cast<TablePages *>(context)->freed.push_back(page); }

uint64_t entry(uint64_t table, unsigned index) {
  return *early::physical<uint64_t>(table + uint64_t{index} * 8);
}

Translation translate(uint64_t top, uint64_t va) {
  Translation t;
  const uint64_t mask = early::physical_address_mask & ~uint64_t{0xFFF};
  uint64_t table = top;
  if (five_level_paging) {
    const uint64_t e = entry(table, (va >> 48) & 511);
    if (!(e & 1)) return t;
    table = e & mask;
  }
  const uint64_t pml4e = entry(table, (va >> 39) & 511);
  if (!(pml4e & 1)) return t;
  const uint64_t pdpte = entry(pml4e & mask, (va >> 30) & 511);
  if (!(pdpte & 1)) return t;
  // Bit 7 ends the walk early: the low 30 bits of the result come from va, not from the entry.
  if (pdpte & 0x80) return {true, (pdpte & mask & ~(early::kPudSize - 1)) + (va & (early::kPudSize - 1)), early::kPudSize, pdpte};
  const uint64_t pde = entry(pdpte & mask, (va >> 21) & 511);
  if (!(pde & 1)) return t;
  if (pde & 0x80) return {true, (pde & mask & ~(early::kPmdSize - 1)) + (va & (early::kPmdSize - 1)), early::kPmdSize, pde};
  const uint64_t pte = entry(pde & mask, (va >> 12) & 511);
  if (!(pte & 1)) return t;
  return {true, (pte & mask) + (va & 0xFFF), 4096, pte};
}

FixedMemory::FixedMemory(uint64_t address, uint64_t size) : address_(address), size_(size) {
  void *p = mmap(reinterpret_cast<void *>(address), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere, which counts as a failure.
  ok_ = p != MAP_FAILED && reinterpret_cast<uint64_t>(p) == address;
  if (p != MAP_FAILED && !ok_) munmap(p, size);
}

FixedMemory::~FixedMemory() {
  if (ok_) munmap(reinterpret_cast<void *>(address_), size_);
}

void build_startup_tables(uint64_t area) {
  uint64_t *t = reinterpret_cast<uint64_t *>(area);
  memset(t, 0, 6 * 4096);
  t[0] = (area + 0x1000) | 7;
  for (unsigned i = 0; i < 4; ++i) t[512 + i] = (area + 0x2000 + i * 0x1000) | 7;
  // The four directories lie back to back, so one index runs through them; entry 2047 maps
  // 0xFFE00000, the last block below 4 GiB.
  for (unsigned i = 0; i < 2048; ++i) t[1024 + i] = uint64_t{i} * 0x200000 | 0x183;
}

}  // namespace ident_test
