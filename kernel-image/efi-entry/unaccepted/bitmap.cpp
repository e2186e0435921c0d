#include "efi-entry/unaccepted/bitmap.h"

namespace efi_stub {
namespace {

constexpr uint64_t kWordBits = 64;
constexpr uint64_t kAllOnes = ~uint64_t{0};

// The bits of one word from bit `from` upward, and below bit `to` (1 to 64).
constexpr uint64_t bits_from(uint64_t from) { return kAllOnes << (from % kWordBits); }
constexpr uint64_t bits_below(uint64_t to) { return kAllOnes >> (kWordBits - to); }

// Applies op(word, mask) to the words of bits [first, first + count): a partial first word, whole
// words, a partial last word. The last word is touched only when it holds bits of the range, so a
// range that ends on a word boundary never reaches the word after it.
template <typename Op>
void for_each_word(uint64_t *bitmap, uint64_t first, uint64_t count, Op op) {
  if (count == 0) return;
  const uint64_t end = first + count;
  uint64_t word = first / kWordBits;
  const uint64_t last = (end - 1) / kWordBits;
  uint64_t mask = bits_from(first);
  for (; word < last; word++, mask = kAllOnes) op(bitmap[word], mask);
  op(bitmap[word], mask & bits_below(end - last * kWordBits));
}

// The first bit at or after start among the first size bits whose value in the word, XOR-ed with
// invert, is 1.
uint64_t next_bit(const uint64_t *bitmap, uint64_t size, uint64_t start, uint64_t invert) {
  if (start >= size) return size;
  uint64_t word = start / kWordBits;
  uint64_t bits = (bitmap[word] ^ invert) & bits_from(start);
  const uint64_t words = (size + kWordBits - 1) / kWordBits;
  while (bits == 0) {
    if (++word == words) return size;
    bits = bitmap[word] ^ invert;
  }
  const uint64_t found = word * kWordBits + static_cast<uint64_t>(__builtin_ctzll(bits));
  return found < size ? found : size;
}

}  // namespace

void bitmap_set_bits(uint64_t *bitmap, uint64_t first, uint64_t count) {
  for_each_word(bitmap, first, count, [](uint64_t &word, uint64_t mask) { word |= mask; });
}

void bitmap_clear_bits(uint64_t *bitmap, uint64_t first, uint64_t count) {
  for_each_word(bitmap, first, count, [](uint64_t &word, uint64_t mask) { word &= ~mask; });
}

uint64_t bitmap_next_set(const uint64_t *bitmap, uint64_t size, uint64_t start) {
  return next_bit(bitmap, size, start, 0);
}

uint64_t bitmap_next_clear(const uint64_t *bitmap, uint64_t size, uint64_t start) {
  return next_bit(bitmap, size, start, kAllOnes);
}

}  // namespace efi_stub
