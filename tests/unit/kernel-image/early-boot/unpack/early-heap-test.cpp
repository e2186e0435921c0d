// The early bump heap.
#include "early-boot/unpack/early-heap.h"

#include <gtest/gtest.h>

#include "early-state.h"

namespace {

// Checks the bump heap, which places blocks at 8-byte boundaries, moves a cursor past them and
// counts the live ones. A release lowers the count, and the cursor goes back to the start when the
// count reaches 0. This state lives in globals, so the fixture initialises the heap after the base
// set-up, and some tests overwrite the cursor or the end to reach an edge.
class EarlyHeapTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    early::early_heap_init();
  }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(early::early_heap_start); }
  uintptr_t address(void *p) const { return reinterpret_cast<uintptr_t>(p); }
};

TEST_F(EarlyHeapTest, BlocksAreEightByteAlignedAndCounted) {
  void *a = early::early_heap_alloc(3);
  void *b = early::early_heap_alloc(5);
  void *c = early::early_heap_alloc(8);
  EXPECT_EQ(address(a), start());
  // The first block ends at offset 3, rounded up to 8; the second ends at 13, rounded up to 16.
  EXPECT_EQ(address(b), start() + 8);
  EXPECT_EQ(address(c), start() + 16);
  EXPECT_EQ(early::early_heap_count, 3);
  EXPECT_EQ(early::early_heap_cursor, start() + 24);
}

TEST_F(EarlyHeapTest, ZeroBytesSucceedAndCountAsLive) {
  void *a = early::early_heap_alloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(early::early_heap_count, 1);
  EXPECT_EQ(address(early::early_heap_alloc(1)), address(a));  // a zero-byte block takes no room
}

TEST_F(EarlyHeapTest, NegativeSizeChangesNothing) {
  early::early_heap_alloc(16);
  const uintptr_t cursor = early::early_heap_cursor;
  EXPECT_EQ(early::early_heap_alloc(-1), nullptr);
  EXPECT_EQ(early::early_heap_cursor, cursor);
  EXPECT_EQ(early::early_heap_count, 1);
}

TEST_F(EarlyHeapTest, ABlockEndingExactlyAtTheEndFails) {
  const int whole = static_cast<int>(early::kEarlyHeapSize);
  // A block's end must stay below early_heap_end, so the largest block is kEarlyHeapSize - 1
  // bytes.
  EXPECT_EQ(early::early_heap_alloc(whole), nullptr);
  EXPECT_EQ(early::early_heap_count, 0);
  // A failed allocation leaves the cursor advanced; 0 makes the next one begin at early_heap_start
  // again.
  early::early_heap_cursor = 0;
  EXPECT_NE(early::early_heap_alloc(whole - 1), nullptr);
}

TEST_F(EarlyHeapTest, AFailureKeepsFailingUntilTheHeapRewinds) {
  void *a = early::early_heap_alloc(100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(early::early_heap_alloc(static_cast<int>(early::kEarlyHeapSize)), nullptr);
  EXPECT_GT(early::early_heap_cursor, reinterpret_cast<uintptr_t>(early::early_heap_end));  // stays advanced
  EXPECT_EQ(early::early_heap_alloc(8), nullptr);
  early::early_heap_release(a);  // the last live block: the whole heap rewinds
  EXPECT_EQ(early::early_heap_cursor, start());
  EXPECT_EQ(address(early::early_heap_alloc(8)), start());
}

TEST_F(EarlyHeapTest, ReleaseRewindsOnlyWhenTheLastBlockGoes) {
  void *a = early::early_heap_alloc(8);
  void *b = early::early_heap_alloc(8);
  early::early_heap_release(b);  // any pointer: only the count matters
  EXPECT_EQ(early::early_heap_count, 1);
  // The room of b is not reused while a block is live, so the third block follows at 16.
  EXPECT_EQ(address(early::early_heap_alloc(8)), start() + 16);
  early::early_heap_release(nullptr);
  early::early_heap_release(a);
  EXPECT_EQ(early::early_heap_count, 0);
  EXPECT_EQ(early::early_heap_cursor, start());
  early::early_heap_release(a);  // nothing live: the count stays at 0
  EXPECT_EQ(early::early_heap_count, 0);
}

TEST_F(EarlyHeapTest, NoEndMeansNoLimit) {
  early::early_heap_end = nullptr;
  EXPECT_NE(early::early_heap_alloc(static_cast<int>(early::kEarlyHeapSize)), nullptr);
  EXPECT_NE(early::early_heap_alloc(0x7FFFFFFF), nullptr);  // not touched, only counted
  EXPECT_EQ(early::early_heap_count, 2);
}

TEST_F(EarlyHeapTest, ACursorNearTheTopOfTheAddressSpaceFails) {
  // Without an end, the limit check cannot be what refuses the block.
  early::early_heap_end = nullptr;
  // Rounding this address up to a multiple of 8 wraps round to 0, which must count as a failure.
  early::early_heap_cursor = UINTPTR_MAX - 4;
  EXPECT_EQ(early::early_heap_alloc(1), nullptr);
  EXPECT_EQ(early::early_heap_count, 0);
}

}  // namespace
