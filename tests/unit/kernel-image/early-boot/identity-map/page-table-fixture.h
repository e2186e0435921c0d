// What the identity-mapping tests build on: host pages that serve as table pages (their host
// addresses are the physical addresses the tables hold), a walker that translates a virtual
// address through a table tree the way the processor would, and memory mapped at a fixed low
// address, so that the boot mapping's ranges (the image, the page, the command line) have
// addresses whose tables a test can count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "early-state.h"

namespace ident_test {

inline constexpr uint64_t kMiB = 0x100000;
inline constexpr uint64_t kGiB = 0x40000000;

// count zeroed 4 KiB pages handed out in order by alloc (an ident_map_params allocator whose
// context is the TablePages); free records what free_identity_tables gives back.
class TablePages {
 public:
  explicit TablePages(size_t count);
  ~TablePages();
  TablePages(const TablePages &) = delete;
  TablePages &operator=(const TablePages &) = delete;

  static uint64_t alloc(void *context);
  static void free(uint64_t page, void *context);

  uint64_t take() { return alloc(this); }
  size_t taken() const { return taken_; }
  size_t count() const { return count_; }
  uint64_t page(size_t i) const { return reinterpret_cast<uint64_t>(pages_) + i * 4096; }

  std::vector<uint64_t> freed;

 private:
  uint8_t *pages_;
  size_t count_;
  size_t taken_ = 0;
};

struct Translation {
  bool present = false;
  uint64_t physical = 0;
  uint64_t leaf_size = 0;  // 4 KiB, 2 MiB or 1 GiB
  uint64_t leaf = 0;       // the leaf entry
};

// Walks top with the paging level the globals describe.
Translation translate(uint64_t top, uint64_t virtual_address);

// The 64-bit entry of table at index, through the physical-memory seam.
uint64_t entry(uint64_t table, unsigned index);

// Anonymous memory at exactly address (MAP_FIXED_NOREPLACE); ok() is false when the host would not
// give it, and the test skips.
class FixedMemory {
 public:
  FixedMemory(uint64_t address, uint64_t size);
  ~FixedMemory();
  FixedMemory(const FixedMemory &) = delete;
  FixedMemory &operator=(const FixedMemory &) = delete;
  bool ok() const { return ok_; }

 private:
  uint64_t address_, size_;
  bool ok_;
};

// The tables the 32-bit start-up code builds at area: a top-level table, a third-level table and
// four page directories identity-mapping 4 GiB with 2 MiB pages.
void build_startup_tables(uint64_t area);

class IdentityMapTest : public early_test::EarlyBootTest {};

}  // namespace ident_test
