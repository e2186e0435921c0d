#include "early-boot/placement/kaslr-random.h"

#include "early-boot/console/port-io.h"
#include "early-boot/cpu/cpu-features.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/placement/version-banner.h"
#include "early-boot/shared-boot-params.h"

namespace early {
namespace {

constexpr int kRdrandAttempts = 10;

// i8254 programmable interval timer: the read-back command latches channel 0's count and status.
constexpr uint16_t kPitChannel0 = 0x40;
constexpr uint16_t kPitCommand = 0x43;
constexpr uint8_t kPitReadBackChannel0 = 0xC2;
constexpr uint8_t kPitStatusNullCount = 0x40;
// A machine without a timer reads 0xFF (null count set) for ever; give up rather than hang.
constexpr int kPitReadAttempts = 1000;

constexpr uint64_t kFinalMultiplier = 0x5D6008CBF3848DD3;

// Folds in every whole 8-byte word of data; a shorter tail is left out.
uint64_t mix_words(uint64_t h, const void *data, size_t bytes) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i + sizeof(uint64_t) <= bytes; i += sizeof(uint64_t)) {
    uint64_t word;
    __builtin_memcpy(&word, p + i, sizeof(word));
    h = (h >> 7 | h << 57) ^ word;
  }
  return h;
}

uint16_t read_pit_count() {
  uint8_t status, low, high;
  int attempts = 0;
  do {
    port_out8(kPitReadBackChannel0, kPitCommand);
    status = port_in8(kPitChannel0);
    low = port_in8(kPitChannel0);
    high = port_in8(kPitChannel0);
  } while ((status & kPitStatusNullCount) && ++attempts < kPitReadAttempts);
  return static_cast<uint16_t>(high << 8 | low);
}

}  // namespace

uint64_t kaslr_random_u64(const char *) {
  const banner_bytes banner = current_version_banner();
  uint64_t h = mix_words(0, banner.data, banner.size);
  if (shared_boot_params) h = mix_words(h, shared_boot_params, sizeof(*shared_boot_params));

  bool got_rdrand = false;
  if (cpu_has_feature(kFeatureRdrand)) {
    for (int i = 0; i < kRdrandAttempts && !got_rdrand; i++) {
      uint64_t value;
      if (cpu_rdrand64(&value)) {
        h ^= value;
        got_rdrand = true;
      }
    }
  }
  const bool tsc = cpu_has_feature(kFeatureTsc);
  if (tsc) h ^= cpu_rdtsc();
  // Without the console set-up (the EFI road) the port table is empty and there is no timer to ask.
  if (!got_rdrand && !tsc && port_io_ops.inb && port_io_ops.outb) h ^= read_pit_count();

  const unsigned __int128 product = static_cast<unsigned __int128>(h) * kFinalMultiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

}  // namespace early
