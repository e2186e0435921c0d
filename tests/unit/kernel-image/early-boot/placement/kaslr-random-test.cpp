// kaslr_random_u64 under the host CPU seam: which sources it mixes, in which case, and the hash.
#include "early-boot/placement/kaslr-random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "early-boot/cpu/cpu-features.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/console/port-io.h"
#include "early-boot/placement/version-banner.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"

namespace {

using boot_protocol::boot_params;
using early::host::processor;

constexpr uint32_t kTsc = 1u << 4;      // leaf 1 EDX
constexpr uint32_t kRdrand = 1u << 30;  // leaf 1 ECX

// The hash as the design describes it, over the banner (its text and NUL, whole words), the page
// (when given) and whatever the processor or the timer contributed (all of it is XORed in, so one
// value stands for them).
uint64_t expected_value(const boot_params *page, uint64_t mixed, const std::string &banner = "kimage host build") {
  uint64_t h = 0;
  const size_t banner_bytes = banner.size() + 1;
  for (size_t i = 0; i + 8 <= banner_bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, banner.c_str() + i, 8);
    h = std::rotr(h, 7) ^ word;
  }
  if (page) {
    for (size_t i = 0; i < 512; i++) {
      uint64_t word;
      std::memcpy(&word, reinterpret_cast<const uint8_t *>(page) + i * 8, 8);
      h = std::rotr(h, 7) ^ word;
    }
  }
  h ^= mixed;
  const unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x5D6008CBF3848DD3u;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

// A new processor: the feature record is detected afresh on the next question.
void new_processor() {
  processor = {};
  early::cpu_features = {};
}

void set_leaves(uint32_t max_leaf, uint32_t ecx, uint32_t edx) {
  processor.leaves[0] = {0, 0, max_leaf, 0, 0, 0};
  processor.leaves[1] = {1, 0, 0, 0, ecx, edx};
  processor.leaf_count = 2;
}

// An i8254 behind port_io_ops: each read-back latches the next {status, count} of the script (the
// last one repeats).
struct PitLatch {
  uint8_t status;
  uint16_t count;
};
std::deque<PitLatch> pit_script;
std::vector<uint8_t> pit_reads;  // bytes still to be read from port 0x40
unsigned pit_commands, pit_accesses;

uint8_t pit_in(uint16_t port) {
  pit_accesses++;
  if (port != 0x40 || pit_reads.empty()) return 0xFF;
  uint8_t b = pit_reads.front();
  pit_reads.erase(pit_reads.begin());
  return b;
}
void pit_out(uint8_t value, uint16_t port) {
  pit_accesses++;
  if (port != 0x43 || value != 0xC2) return;
  pit_commands++;
  PitLatch latch = pit_script.front();
  if (pit_script.size() > 1) pit_script.pop_front();
  pit_reads = {latch.status, static_cast<uint8_t>(latch.count), static_cast<uint8_t>(latch.count >> 8)};
}

class KaslrRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    early_test::reset_early_state();
    pit_script.clear();
    pit_reads.clear();
    pit_commands = pit_accesses = 0;
  }
  void TearDown() override { early_test::reset_early_state(); }
  void install_pit(std::deque<PitLatch> script) {
    pit_script = std::move(script);
    early::port_io_ops = {pit_in, pit_out, nullptr};
  }
};

TEST_F(KaslrRandom, WithoutProcessorSourcesOrTimerItIsTheHashAlone) {
  // The EFI road on a processor without RDRAND and TSC: the port table was never filled.
  EXPECT_EQ(early::kaslr_random_u64("EFI"), expected_value(nullptr, 0));
  EXPECT_EQ(early::kaslr_random_u64("Physical"), early::kaslr_random_u64("Virtual"));
  EXPECT_EQ(processor.rdrand_count, 0u);
  EXPECT_EQ(processor.rdtsc_count, 0u);
}

TEST_F(KaslrRandom, RdrandIsTriedUpToTenTimes) {
  struct Case {
    unsigned failures;
    unsigned attempts;
    bool used;
  };
  for (Case c : {Case{0, 1, true}, Case{3, 4, true}, Case{9, 10, true}, Case{10, 10, false}, Case{~0u, 10, false}}) {
    SCOPED_TRACE(c.failures);
    new_processor();
    set_leaves(7, kRdrand, 0);
    processor.rdrand_failures = c.failures;
    processor.rdrand_value = 0x0123456789ABCDEF;
    EXPECT_EQ(early::kaslr_random_u64("EFI"), expected_value(nullptr, c.used ? processor.rdrand_value : 0));
    EXPECT_EQ(processor.rdrand_count, c.attempts);
  }
}

TEST_F(KaslrRandom, FeatureBitsDecideWhichInstructionsRun) {
  struct Case {
    const char *what;
    uint32_t max_leaf, ecx, edx;
    unsigned rdrand, rdtsc;
    uint64_t mixed;
  };
  constexpr uint64_t v = 0x1111000022220000, t = 0x0000333300004444;
  const Case cases[] = {
      {"TSC alone", 1, 0, kTsc, 0, 1, t},
      {"RDRAND and TSC", 0xD, kRdrand, kTsc, 1, 1, v ^ t},
      {"highest leaf 0 hides leaf 1", 0, kRdrand, kTsc, 0, 0, 0},
      {"an implausible highest leaf hides leaf 1", 0x10000, kRdrand, kTsc, 0, 0, 0},
      {"other bits are no sources", 0x16, ~kRdrand, ~kTsc, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    new_processor();
    set_leaves(c.max_leaf, c.ecx, c.edx);
    processor.rdrand_value = v;
    processor.tsc = t;
    EXPECT_EQ(early::kaslr_random_u64("EFI"), expected_value(nullptr, c.mixed));
    EXPECT_EQ(processor.rdrand_count, c.rdrand);
    EXPECT_EQ(processor.rdtsc_count, c.rdtsc);
  }
}

TEST_F(KaslrRandom, EveryWordOfTheBootParametersPageCounts) {
  auto page = std::make_unique<boot_params>();
  early::shared_boot_params = page.get();
  auto *bytes = reinterpret_cast<uint8_t *>(page.get());
  bytes[0x1F1] = 0x0F;  // setup_sects
  bytes[4095] = 0x80;
  const uint64_t value = early::kaslr_random_u64("EFI");
  EXPECT_EQ(value, expected_value(page.get(), 0));
  for (size_t offset : {size_t{0}, size_t{0x228}, size_t{4095}}) {
    bytes[offset] ^= 1;
    EXPECT_NE(early::kaslr_random_u64("EFI"), value) << offset;
    bytes[offset] ^= 1;
  }
}

TEST_F(KaslrRandom, TimerIsReadOnlyWithoutRdrandAndTsc) {
  install_pit({{0x40, 0x1111}, {0x40, 0x2222}, {0x00, 0xBEEF}});
  EXPECT_EQ(early::kaslr_random_u64("Physical"), expected_value(nullptr, 0xBEEF));
  EXPECT_EQ(pit_commands, 3u);  // read back until the count is no longer null

  for (uint32_t ecx_edx : {kRdrand, kTsc}) {
    new_processor();
    set_leaves(1, ecx_edx & kRdrand, ecx_edx & kTsc);
    pit_accesses = 0;
    early::kaslr_random_u64("Physical");
    EXPECT_EQ(pit_accesses, 0u);
  }

  // RDRAND present but failing and no TSC: the timer stands in.
  new_processor();
  set_leaves(1, kRdrand, 0);
  processor.rdrand_failures = ~0u;
  install_pit({{0x00, 0x0102}});
  EXPECT_EQ(early::kaslr_random_u64("Physical"), expected_value(nullptr, 0x0102));
}

TEST_F(KaslrRandom, AMissingTimerDoesNotHang) {
  install_pit({{0xFF, 0xFFFF}});  // a floating bus: null count for ever
  EXPECT_EQ(early::kaslr_random_u64("Physical"), expected_value(nullptr, 0xFFFF));
  EXPECT_GT(pit_commands, 1u);
  EXPECT_LE(pit_commands, 1000u);
}

TEST_F(KaslrRandom, TheBannersWholeWordsStartTheHash) {
  // 23 characters and the NUL: three whole words.
  const std::string banner = "kimage 6.16.3 build #42";
  early::host::set_version_banner(banner.c_str());
  const early::banner_bytes seen = early::current_version_banner();
  ASSERT_EQ(seen.size, 24u);
  const uint64_t value = early::kaslr_random_u64("Physical");
  EXPECT_EQ(value, expected_value(nullptr, 0, banner));
  EXPECT_NE(value, expected_value(nullptr, 0));  // another build, another start

  // Every character counts, the last one too.
  for (size_t i : {size_t{0}, size_t{9}, banner.size() - 1}) {
    std::string changed = banner;
    changed[i] ^= 0x20;
    early::host::set_version_banner(changed.c_str());
    EXPECT_NE(early::kaslr_random_u64("Physical"), value) << i;
  }

  // A tail shorter than a word is left out: with 24 characters the NUL is such a tail, and a 25th
  // character beside it changes nothing.
  early::host::set_version_banner((banner + "X").c_str());
  const uint64_t longer = early::kaslr_random_u64("Physical");
  EXPECT_EQ(longer, expected_value(nullptr, 0, banner + "X"));
  early::host::set_version_banner((banner + "XY").c_str());
  EXPECT_EQ(early::kaslr_random_u64("Physical"), longer);
}

}  // namespace
