// verify_cbit under the host seams: a guest that is not an SEV guest is not checked; an honest
// C-bit position reads the token back; a lying one (the fake translates the new tables
// differently) stops the processor.
#include "early-boot/paging/paging-levels.h"

#include <gtest/gtest.h>

#include "early-boot/host/host-seams.h"
#include "early-boot/sev/sev.h"
#include "early-state.h"

namespace {

using early::host::processor;

constexpr uint64_t kNewTop = 0x39DC000;
constexpr uint64_t kOldCr3 = 0x7000;
constexpr uint64_t kCr4Pge = 0x80;
constexpr uint64_t kToken = 0x0123456789ABCDEF;

class VerifyCbitTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    processor.cr3 = kOldCr3;
    processor.cr4 = 0x20 | kCr4Pge;
    processor.rdrand_value = kToken;
    cbit_token = 0;
  }
  void TearDown() override {
    sev_status_word = 0;
    cbit_mask = 0;
    EarlyBootTest::TearDown();
  }
};

// Under the new tables: whether global pages were off, and (when lying) the word as the wrong
// translation shows it.
bool pge_clear_under_new_tables;
bool lie;
void on_cr3(uint64_t cr3) {
  if (cr3 != kNewTop) return;
  pge_clear_under_new_tables = (processor.cr4 & kCr4Pge) == 0;
  if (lie) cbit_token ^= 0x8000;
}

TEST_F(VerifyCbitTest, NoSevGuestNoCheck) {
  struct Case {
    uint64_t status, mask;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{0, uint64_t{1} << 51}}) {
    sev_status_word = c.status;
    cbit_mask = c.mask;
    EXPECT_EQ(early::verify_cbit(kNewTop), kNewTop);
    EXPECT_EQ(processor.rdrand_count, 0u);
    EXPECT_EQ(processor.cr3_writes, 0u);
  }
}

TEST_F(VerifyCbitTest, HonestPositionReadsTheTokenBack) {
  sev_status_word = 1;
  cbit_mask = uint64_t{1} << 51;
  processor.rdrand_failures = 2;  // retried until RDRAND delivers
  lie = false;
  pge_clear_under_new_tables = false;
  processor.on_cr3_write = on_cr3;
  EXPECT_EQ(early::verify_cbit(kNewTop), kNewTop);
  EXPECT_EQ(processor.rdrand_count, 3u);
  EXPECT_EQ(cbit_token, kToken);
  EXPECT_TRUE(pge_clear_under_new_tables);
  EXPECT_EQ(processor.cr3_writes, 2u);
  EXPECT_EQ(processor.cr3, kOldCr3);
  EXPECT_EQ(processor.cr4, 0x20 | kCr4Pge);
}

TEST_F(VerifyCbitTest, LyingPositionStopsTheProcessor) {
  sev_status_word = 1;
  cbit_mask = uint64_t{1} << 47;
  lie = true;
  processor.on_cr3_write = on_cr3;
  EXPECT_THROW(early::verify_cbit(kNewTop), early::host::halted);
  lie = false;
}

}  // namespace
