// The bit-range primitives of the unaccepted-memory bitmap, against a bit-by-bit model, on bitmaps
// allocated to exactly their words so that the sanitizer build sees any access past them.
#include "efi-entry/unaccepted/bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Checks the four bitmap functions that change or search runs of bits. The first test compares the
// whole bitmap with the requested range after one call, the second compares search results with
// values worked out by hand on a fixed pattern. Both place or read bits with their own n / 64 and
// n % 64 arithmetic, so a mistake in the functions cannot hide itself.
struct Bitmap {
  explicit Bitmap(size_t words, uint64_t fill = 0) : words(words), data(new uint64_t[words]) {
    for (size_t i = 0; i < words; i++) data[i] = fill;
  }
  bool bit(uint64_t n) const { return data[n / 64] >> (n % 64) & 1; }
  size_t words;
  std::unique_ptr<uint64_t[]> data;
};

TEST(UnacceptedBitmap, SetAndClearChangeExactlyTheirRange) {
  struct Case {
    size_t words;
    uint64_t first, count;
  };
  const Case cases[] = {
      {1, 0, 0},   {1, 5, 0},   {1, 3, 2},    {1, 0, 64},   {1, 63, 1},  {2, 60, 8},   {2, 64, 64},
      {2, 0, 128}, {4, 1, 254}, {4, 64, 128}, {4, 70, 100}, {4, 255, 1}, {3, 130, 62},
  };
  for (const Case &c : cases) {
    for (bool set : {true, false}) {
      SCOPED_TRACE(testing::Message() << (set ? "set " : "clear ") << c.first << "+" << c.count << " of "
                                      << c.words * 64);
      // Setting starts from zeros and clearing from ones, so a bit changed outside the range shows
      // up as well as one missed inside it.
      Bitmap b(c.words, set ? 0 : ~uint64_t{0});
      if (set)
        efi_stub::bitmap_set_bits(b.data.get(), c.first, c.count);
      else
        efi_stub::bitmap_clear_bits(b.data.get(), c.first, c.count);
      for (uint64_t n = 0; n < c.words * 64; n++) {
        const bool inside = n >= c.first && n < c.first + c.count;
        // For {2, 60, 8} the range is bits 60 to 67, across a word boundary: after a set those
        // eight read 1 and the other 120 read 0, after a clear the reverse.
        ASSERT_EQ(b.bit(n), inside == set) << "bit " << n;
      }
    }
  }
}

TEST(UnacceptedBitmap, NextSetAndNextClearStayBelowTheSize) {
  Bitmap b(3);
  for (uint64_t n : {0u, 5u, 6u, 63u, 64u, 130u, 150u, 191u}) b.data[n / 64] |= uint64_t{1} << (n % 64);
  struct Case {
    uint64_t size, start, next_set, next_clear;
  };
  // Bits 63 and 64 are neighbours in different words, so the next clear bit from 63 is 65. With
  // nothing to find, or a start past the end, the answer is the size itself.
  const Case cases[] = {
      {192, 0, 0, 1},       {192, 1, 5, 1},       {192, 5, 5, 7},       {192, 7, 63, 7},      {192, 63, 63, 65},
      {192, 65, 130, 65},   {192, 131, 150, 131}, {192, 151, 191, 151}, {192, 191, 191, 192}, {192, 192, 192, 192},
      {192, 500, 192, 192}, {150, 131, 150, 131}, {140, 131, 140, 131},  // a set bit at or past the size is not found
      {65, 63, 63, 65},     {64, 63, 63, 64},     {1, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " start " << c.start);
    EXPECT_EQ(efi_stub::bitmap_next_set(b.data.get(), c.size, c.start), c.next_set);
    EXPECT_EQ(efi_stub::bitmap_next_clear(b.data.get(), c.size, c.start), c.next_clear);
  }
  Bitmap full(1, ~uint64_t{0});
  EXPECT_EQ(efi_stub::bitmap_next_clear(full.data.get(), 64, 0), 64u);
  Bitmap empty(1);
  EXPECT_EQ(efi_stub::bitmap_next_set(empty.data.get(), 64, 0), 64u);
}

}  // namespace
