// unpack_kernel_image on arbitrary payloads. A corrupt payload may only end in the error callback
// or in a halt (fatal_error), never in a read or write outside the output buffer, which is exactly
// as large as the caller's contract asks (ASan watches its edges).
//
// The first input byte chooses the road: raw bytes as the payload (the zstd decoder's input
// checks), or the rest as the decompressed data, compressed here, so that ELF placement and
// relocation see fuzzed headers and tables (the ELF magic is put in place so that the fuzzer need
// not find it), optionally with bytes of the frame changed afterwards.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "early-boot/unpack/early-heap.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/unpack/unpack.h"
#include "early-state.h"
#include "fuzz-input.h"
#include "kernel-builder.h"

namespace {

constexpr size_t kMaxData = 64 << 10;

int callbacks;
void count_error(const char *) { ++callbacks; }

using fuzz_input::take;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  early_test::reset_early_state();
  const uint8_t mode = take<uint8_t>(data, size) % 3;
  // Where the kernel is to run: mostly a 2 MiB step from the link address, sometimes anything.
  const uint32_t step = take<uint32_t>(data, size);
  const uint64_t virtual_address =
      step & 0x80000000u ? uint64_t{step} << 21 : early_test::kLinkBase + (uint64_t{step & 0x1FF} << 21);
  const uint32_t memory_slack = take<uint16_t>(data, size);

  early_test::Bytes payload, unpacked(data, data + (size < kMaxData ? size : kMaxData));
  uint32_t unpacked_size;
  if (mode == 0) {
    payload = unpacked;
    unpacked_size = static_cast<uint32_t>(kMaxData);
  } else {
    // An unpacked_size of 0 would mean "no length given", where only the frame bounds the output.
    if (unpacked.empty()) return 0;
    if (unpacked.size() >= 4) memcpy(unpacked.data(), "\x7f" "ELF", 4);
    payload = early_test::make_payload(unpacked, 1);
    unpacked_size = static_cast<uint32_t>(unpacked.size());
    if (mode == 2 && payload.size() > 8) {
      // A few bytes of the frame changed at places the input picks.
      for (size_t i = 0; i + 1 < unpacked.size() && i < 8; i += 2)
        payload[4 + unpacked[i] % (payload.size() - 8)] ^= unpacked[i + 1] | 1;
    }
  }
  const uint64_t memory_size = unpacked_size + memory_slack;
  early::host::set_kernel_payload(
      {payload.data(), static_cast<uint32_t>(payload.size()), unpacked_size, memory_size});

  std::vector<uint8_t> output(memory_size);
  callbacks = 0;
  early::early_heap_init();
  try {
    const uint64_t entry = early::unpack_kernel_image(output.data(), virtual_address, count_error);
    // A failure is reported exactly once; every return leaves nothing live on the heap.
    if ((entry == early::kUnpackFailed) != (callbacks == 1) || early::early_heap_count != 0) __builtin_trap();
  } catch (const early::host::halted &) {
  }
  early_test::reset_early_state();
  return 0;
}
