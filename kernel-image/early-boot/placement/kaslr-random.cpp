#include "early-boot/placement/kaslr-random.h"

#include "early-boot/cpu/cpu.h"
#include "early-boot/console/port-io.h"
#include "early-boot/shared-boot-params.h"

// The build may name the kernel it carries here; the text only feeds the hash.
#ifndef KIMAGE_VERSION_BANNER
#define KIMAGE_VERSION_BANNER "kimage: x86-64 kernel boot image (EFI entry stub, early-boot environment)\n"
#endif

namespace early {

const char version_banner[] = KIMAGE_VERSION_BANNER;
const size_t version_banner_size = sizeof(version_banner);

namespace {

// CPUID leaf 1 feature bits (Intel SDM vol. 2A, CPUID, tables 3-10 and 3-11).
constexpr uint32_t kLeaf1EdxTsc = 1u << 4;
constexpr uint32_t kLeaf1EcxRdrand = 1u << 30;

constexpr int kRdrandAttempts = 10;

// i8254 programmable interval timer: the read-back command latches channel 0's count and status.
constexpr uint16_t kPitChannel0 = 0x40;
constexpr uint16_t kPitCommand = 0x43;
constexpr uint8_t kPitReadBackChannel0 = 0xC2;
constexpr uint8_t kPitStatusNullCount = 0x40;
// A machine without a timer reads 0xFF (null count set) for ever; give up rather than hang.
constexpr int kPitReadAttempts = 1000;

constexpr uint64_t kFinalMultiplier = 0x5D6008CBF3848DD3;

uint64_t mix_words(uint64_t h, const void *data, size_t bytes) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i + sizeof(uint64_t) <= bytes; i += sizeof(uint64_t)) {
    uint64_t word;
    __builtin_memcpy(&word, p + i, sizeof(word));
    h = (h >> 7 | h << 57) ^ word;
  }
  return h;
}

struct leaf1_features {
  bool tsc;
  bool rdrand;
};

leaf1_features read_leaf1_features() {
  uint32_t max_leaf, ebx, ecx, edx;
  cpuid_subleaf(0, 0, &max_leaf, &ebx, &ecx, &edx);
  if (max_leaf < 1 || max_leaf > 0xFFFF) return {false, false};
  uint32_t eax;
  cpuid_subleaf(1, 0, &eax, &ebx, &ecx, &edx);
  return {(edx & kLeaf1EdxTsc) != 0, (ecx & kLeaf1EcxRdrand) != 0};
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
  uint64_t h = mix_words(0, version_banner, version_banner_size);
  if (shared_boot_params) h = mix_words(h, shared_boot_params, sizeof(*shared_boot_params));

  const leaf1_features cpu = read_leaf1_features();
  bool got_rdrand = false;
  if (cpu.rdrand) {
    for (int i = 0; i < kRdrandAttempts && !got_rdrand; i++) {
      uint64_t value;
      if (cpu_rdrand64(&value)) {
        h ^= value;
        got_rdrand = true;
      }
    }
  }
  if (cpu.tsc) h ^= cpu_rdtsc();
  // Without the console set-up (the EFI road) the port table is empty and there is no timer to ask.
  if (!got_rdrand && !cpu.tsc && port_io_ops.inb && port_io_ops.outb) h ^= read_pit_count();

  const unsigned __int128 product = static_cast<unsigned __int128>(h) * kFinalMultiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

}  // namespace early
