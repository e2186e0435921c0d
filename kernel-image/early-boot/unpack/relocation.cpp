#include "boot-protocol/kernel-payload.h"
#include "early-boot/console/fatal.h"
#include "early-boot/unpack/unpacked-kernel.h"

namespace early {
namespace {

typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

// Sign-extending an entry gives the kernel virtual address; adding this (mod 2^64) turns the
// address 0xFFFFFFFF81000000 into offset 0 from the output.
constexpr uint64_t kEntryToOffset = 0x7F000000;

struct relocation_run {
  const char *message;  // the fatal message of a location outside the bounds
  size_t width;         // bytes at each location
};

constexpr relocation_run kRun32 = {"32-bit relocation outside of kernel!\n", 4};
constexpr relocation_run kRun64 = {"64-bit relocation outside of kernel!\n", 8};

// The relocation table, read from its last u32 downwards.
class table_reader {
 public:
  explicit table_reader(const unpacked_kernel &kernel) : kernel_(kernel), position_(kernel.data_size) {}

  // The next word of the run; a table that runs out before its zero word is unsound.
  uint32_t next(const relocation_run &run) {
    if (position_ < 4) fatal_error(run.message);
    position_ -= 4;
    return *reinterpret_cast<const unaligned_u32 *>(kernel_.output + position_);
  }

 private:
  const unpacked_kernel &kernel_;
  size_t position_;
};

// The location an entry names; output <= location <= output + kRelocLimit, and the whole word
// inside the buffer.
uint8_t *location_of(const unpacked_kernel &kernel, uint32_t entry, const relocation_run &run) {
  const uint64_t address = boot_protocol::relocation_entry_address(entry);
  const uintptr_t output = reinterpret_cast<uintptr_t>(kernel.output);
  const uintptr_t location = output + address + kEntryToOffset;
  if (location < output || location > output + boot_protocol::kRelocLimit) fatal_error(run.message);
  const uint64_t offset = location - output;
  if (offset + run.width > kernel.buffer_size) fatal_error(run.message);
  return reinterpret_cast<uint8_t *>(location);
}

}  // namespace

void relocate_kernel(const unpacked_kernel &kernel, uint64_t delta) {
  table_reader table(kernel);
  // 32-bit fix-ups wrap within their word: a carry never reaches the next one.
  for (uint32_t entry; (entry = table.next(kRun32)) != 0;) {
    auto *word = reinterpret_cast<unaligned_u32 *>(location_of(kernel, entry, kRun32));
    *word += static_cast<uint32_t>(delta);
  }
  for (uint32_t entry; (entry = table.next(kRun64)) != 0;) {
    auto *word = reinterpret_cast<unaligned_u64 *>(location_of(kernel, entry, kRun64));
    *word += delta;
  }
}

}  // namespace early
