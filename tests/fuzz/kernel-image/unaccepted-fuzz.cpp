// The unaccepted-memory bitmap on arbitrary tables and ranges: the bit-range primitives against a
// bit-by-bit model, and efi_mark_unaccepted and accept_memory_range against what they promise. The
// table is allocated to exactly its bitmap, so the sanitizers stop any access past it; the platform
// is the fake TDX module, whose record of accepted pages is checked after every step:
//  - marking [start, end) leaves every byte of it accepted or inside a unit whose bit is set, sets
//    no bit for a unit that reaches outside it, and accepts nothing outside it;
//  - accepting [start, start + size) clears the bit of every unit of the coverage that it touches,
//    changes no other bit, and accepts exactly the units whose bits it cleared.
//
// Input: [unit] [bitmap words] [phys_base in units, u16], then 5-byte steps: [kind] [start, u16]
// [length, u16], both in 4 KiB pages around phys_base.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "early-boot/accept/accept.h"
#include "early-state.h"
#include "efi-entry/unaccepted/bitmap.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"
#include "fake-tdx-module.h"
#include "fuzz-input.h"

namespace {

using fuzz_input::check;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kPage = 0x1000;
constexpr size_t kStepBytes = 5;
constexpr size_t kMaxSteps = 64;


uint16_t u16_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Sorted, with touching and overlapping ranges joined; empty ones dropped.
Ranges merged(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto &[s, e] : r) {
    if (s >= e) continue;
    if (!out.empty() && s <= out.back().second)
      out.back().second = std::max(out.back().second, e);
    else
      out.push_back({s, e});
  }
  return out;
}

bool covers(const Ranges &merged_ranges, uint64_t start, uint64_t end) {
  for (const auto &[s, e] : merged_ranges)
    if (s <= start && start < e) start = e;
  return start >= end;
}

bool inside(const Ranges &ranges, uint64_t start, uint64_t end) {
  for (const auto &[s, e] : ranges)
    if (s < start || e > end) return false;
  return true;
}

class Run {
 public:
  Run(uint32_t unit, uint64_t words, uint64_t base) : unit_(unit), bits_(words * 64) {
    const size_t bytes = sizeof(unaccepted_memory_table) + words * 8;
    table_ = static_cast<unaccepted_memory_table *>(malloc(bytes));
    memset(table_, 0, bytes);
    *table_ = {kUnacceptedTableVersion, unit, base, words * 8};
    early::shared_unaccepted_table = table_;
    tdx_.refuse_repeated = false;  // marking overlapping ranges accepts their edges again
  }
  ~Run() {
    early::shared_unaccepted_table = nullptr;
    free(table_);
  }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  uint64_t base() const { return table_->phys_base; }
  uint64_t coverage_end() const { return base() + bits_ * unit_; }
  uint64_t *words() { return reinterpret_cast<uint64_t *>(table_->bitmap); }
  std::vector<bool> bits() {
    std::vector<bool> b(bits_);
    for (uint64_t n = 0; n < bits_; n++) b[n] = words()[n / 64] >> (n % 64) & 1;
    return b;
  }
  std::pair<uint64_t, uint64_t> unit_range(uint64_t n) const { return {base() + n * unit_, base() + (n + 1) * unit_}; }

  // What the module accepted since the last call; its records are dropped, which keeps a long run
  // small.
  Ranges new_accepts() {
    Ranges out;
    for (const auto &a : tdx_.accepts) {
      check(a.accepted);
      out.push_back({a.address, a.address + a.bytes()});
    }
    tdx_.accepts.clear();
    tdx_.calls.clear();
    return merged(out);
  }

  void mark(uint64_t start, uint64_t end) {
    const std::vector<bool> before = bits();
    efi_stub::efi_mark_unaccepted(start, end);
    const std::vector<bool> after = bits();
    const Ranges accepted = new_accepts();
    check(inside(accepted, start, end));
    Ranges held = accepted;
    for (uint64_t n = 0; n < bits_; n++) {
      if (!after[n]) {
        check(!before[n]);  // marking clears nothing
        continue;
      }
      const auto unit = unit_range(n);
      if (!before[n]) check(unit.first >= start && unit.second <= end);
      held.push_back(unit);
    }
    check(start >= end || covers(merged(held), start, end));
  }

  void accept(uint64_t start, uint64_t size) {
    const std::vector<bool> before = bits();
    early::accept_memory_range(start, size);
    const std::vector<bool> after = bits();
    const uint64_t end = start + size;
    Ranges cleared;
    for (uint64_t n = 0; n < bits_; n++) {
      const auto unit = unit_range(n);
      const bool touched = size != 0 && unit.first < end && unit.second > start;
      check(touched ? !after[n] : after[n] == before[n]);
      if (before[n] && !after[n]) cleared.push_back(unit);
    }
    check(new_accepts() == merged(cleared));
  }

  // A primitive on the bitmap and the same on the model: set or clear bits [first, first + count)
  // of the bitmap, or look for the next set or clear bit from first among the first count bits.
  void primitive(uint8_t kind, uint64_t first, uint64_t count) {
    std::vector<bool> model = bits();
    if (kind % 4 < 2) {
      first %= bits_ + 1;
      count %= bits_ - first + 1;
      if (kind % 4 == 0)
        efi_stub::bitmap_set_bits(words(), first, count);
      else
        efi_stub::bitmap_clear_bits(words(), first, count);
      for (uint64_t n = first; n < first + count; n++) model[n] = kind % 4 == 0;
      check(bits() == model);
      return;
    }
    const bool want = kind % 4 == 2;
    const uint64_t size = count % (bits_ + 1);
    uint64_t expect = size;
    for (uint64_t n = first; n < size; n++)
      if (model[n] == want) {
        expect = n;
        break;
      }
    const uint64_t got =
        want ? efi_stub::bitmap_next_set(words(), size, first) : efi_stub::bitmap_next_clear(words(), size, first);
    check(got == expect);
  }

 private:
  uint32_t unit_;
  uint64_t bits_;
  unaccepted_memory_table *table_;
  early_test::FakeTdxModule tdx_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  early_test::reset_early_state();
  // Units a firmware's table may have (any multiple of 4 KiB), or the 2 MiB of tables built here.
  const uint32_t unit = data[0] & 0x80 ? 0x200000 : ((data[0] & 0x1F) + 1) * kPage;
  const uint64_t words = data[1] % 8 + 1;
  const uint64_t base = u16_at(data + 2) * uint64_t{unit};
  Run run(unit, words, base);
  data += 4;
  size -= 4;

  for (size_t step = 0; step + kStepBytes <= size && step / kStepBytes < kMaxSteps; step += kStepBytes) {
    const uint8_t kind = data[step];
    const uint16_t a = u16_at(data + step + 1), b = u16_at(data + step + 3);
    // Starts from 1 MiB below phys_base to well past the coverage, so that every clipping happens.
    const uint64_t start = base + uint64_t{a} * kPage > 0x100000 ? base + uint64_t{a} * kPage - 0x100000 : 0;
    switch (kind % 3) {
      case 0:
        run.mark(start, start + uint64_t{b} * kPage);
        break;
      case 1: {
        uint64_t bytes = uint64_t{b} * kPage;
        if ((kind & 0x80) && bytes >= 0x800) bytes -= 0x800;  // sizes need not be whole pages
        run.accept(start, bytes);
        break;
      }
      default:
        run.primitive(kind / 3, a, b);
    }
  }
  return 0;
}
