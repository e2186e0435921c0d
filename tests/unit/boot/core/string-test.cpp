// Memory routines, the allocations that cannot fail, and the string routines of both kinds.
#include "boot/core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "boot/core/memory.h"
#include "fake/firmware/fake-firmware.h"

namespace {

template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("vantrel-boot: Assertion '" + expr + "' failed at src/boot/"), std::string::npos)
      << fw.console_utf8();
}

size_t copy_mem_calls = 0, set_mem_calls = 0;
void EFIAPI counting_copy_mem(void *d, const void *s, UINTN n) {
  copy_mem_calls++;
  std::memmove(d, s, n);
}
void EFIAPI counting_set_mem(void *d, UINTN n, UINT8 v) {
  set_mem_calls++;
  std::memset(d, v, n);
}

TEST(Memory, CopyAndSetUseTheFirmwareOnceItIsThere) {
  fake::Firmware fw;
  fw.boot_services.CopyMem = counting_copy_mem;
  fw.boot_services.SetMem = counting_set_mem;
  copy_mem_calls = set_mem_calls = 0;

  char dst[4] = "xyz";
  EXPECT_EQ(stub::memcpy(dst, "ab", 2), dst);
  EXPECT_EQ(stub::memset(dst + 2, 0x141, 1), dst + 2);  // the low byte of c
  EXPECT_EQ(std::string(dst), "abA");
  EXPECT_EQ(copy_mem_calls, 1u);
  EXPECT_EQ(set_mem_calls, 1u);

  // Nothing to do: no firmware call, and NULL is fine.
  EXPECT_EQ(stub::memcpy(nullptr, "a", 0), nullptr);
  EXPECT_EQ(stub::memcpy(dst, nullptr, 3), dst);
  EXPECT_EQ(stub::memcpy(nullptr, "a", 1), nullptr);
  EXPECT_EQ(stub::memset(nullptr, 0, 5), nullptr);
  EXPECT_EQ(stub::memset(dst, 0, 0), dst);
  EXPECT_EQ(copy_mem_calls, 1u);
  EXPECT_EQ(set_mem_calls, 1u);
  EXPECT_EQ(std::string(dst), "abA");
}

TEST(Memory, CopyAndSetWorkBeforeTheFirmwarePointerIsStored) {
  ASSERT_EQ(stub::BS, nullptr);
  char dst[8] = "1234567";
  stub::memcpy(dst, "abc", 3);
  stub::memset(dst + 3, '-', 2);
  EXPECT_EQ(std::string(dst), "abc--67");
}

TEST(Memory, Compare) {
  const struct {
    const void *a, *b;
    size_t n;
    int want;
  } cases[] = {
      {"abc", "abc", 3, 0},
      {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1},
      {"abc", "abd", 2, 0},
      {"z", "a", 1, 1},  // the sign only, never the difference
      {"a", "z", 1, -1},
      {"\x01", "\xff", 1, -1},  // unsigned bytes
      {nullptr, "a", 1, -1},
      {"a", nullptr, 1, 1},
      {nullptr, nullptr, 1, 0},
      {nullptr, "a", 0, 0},  // nothing to compare, whatever the pointers
      {"a", nullptr, 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stub::memcmp(c.a, c.b, c.n), c.want) << static_cast<const char *>(c.a ? c.a : "NULL") << " "
                                                   << static_cast<const char *>(c.b ? c.b : "NULL") << " " << c.n;
}

TEST(Memory, Chr) {
  const char s[] = "abcabc";
  EXPECT_EQ(stub::memchr(s, 'c', 6), s + 2);
  EXPECT_EQ(stub::memchr(s, 0x100 + 'b', 6), s + 1);  // the low byte of c
  EXPECT_EQ(stub::memchr(s, 'c', 2), nullptr);
  EXPECT_EQ(stub::memchr(s, 0, 7), s + 6);
  EXPECT_EQ(stub::memchr(s, 'a', 0), nullptr);
  EXPECT_EQ(stub::memchr(nullptr, 'a', 3), nullptr);
}

TEST(Allocation, ComesFromLoaderDataPool) {
  fake::Firmware fw;
  void *p = stub::xmalloc(24);
  ASSERT_EQ(fw.pool.requests.size(), 1u);
  EXPECT_EQ(fw.pool.requests[0].type, EfiLoaderData);
  EXPECT_EQ(fw.pool.block(p)->size, 24u);
  auto *q = stub::xnew<uint32_t>(5);
  EXPECT_EQ(fw.pool.block(q)->size, 20u);
  stub::free(p);
  stub::free(q);
  stub::free(nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(Allocation, FailuresHalt) {
  {
    fake::Firmware fw;
    fw.pool.fail_next(1);
    expect_assertion(fw, "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS", [] { (void)stub::xmalloc(8); });
  }
  {
    fake::Firmware fw;
    expect_assertion(fw, "MUL_ASSIGN_SAFE(&size, n)", [] { (void)stub::xmalloc_multiply(SIZE_MAX / 2 + 1, 2); });
    // The product wraps to 0; only the assertion line's own buffer may have been asked for.
    for (const fake::PoolRequest &r : fw.pool.requests) EXPECT_GT(r.size, 0u);
  }
}

TEST(Allocation, StringArrayFreeStopsAtTheFirstNull) {
  fake::Firmware fw;
  auto **array = stub::xnew<CHAR16 *>(5);
  array[0] = stub::xstrndup16(u"a", SIZE_MAX);
  array[1] = stub::xstrndup16(u"b", SIZE_MAX);
  array[2] = nullptr;
  array[3] = stub::xstrndup16(u"kept", SIZE_MAX);
  array[4] = nullptr;
  CHAR16 *kept = array[3];
  stub::string_array_free(array);
  EXPECT_EQ(fw.pool.live_count(), 1u);
  EXPECT_NE(fw.pool.block(kept), nullptr);
  stub::free(kept);
  stub::string_array_free(nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(Strings, Lengths) {
  EXPECT_EQ(stub::strlen8("abc"), 3u);
  EXPECT_EQ(stub::strlen16(u"abcd"), 4u);
  EXPECT_EQ(stub::strnlen8("abc", 2), 2u);
  EXPECT_EQ(stub::strnlen8("abc", 9), 3u);
  EXPECT_EQ(stub::strnlen16(u"abc", 0), 0u);
  EXPECT_EQ(stub::strlen16(nullptr), 0u);
}

TEST(Strings, Compare16) {
  const struct {
    const CHAR16 *a, *b;
    int exact, folded;
  } cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"abd", -1, -1},
      {u"abc", u"ab", 1, 1},
      {u"ab", u"abc", -1, -1},
      {u"", u"", 0, 0},
      {u"Apple", u"APPLE", 1, 0},
      {u"a", u"B", 1, -1},                // folding puts 'a' before 'b'
      {u"\u00c9", u"\u00e9", -1, -1},     // no folding outside A-Z
      {u"[", u"a", -1, -1},               // '[' (0x5B) is not folded, so it stays below 'a'
      {u"\uffff", u"a", 1, 1},            // unsigned code units
      {nullptr, u"a", -1, -1},
      {u"a", nullptr, 1, 1},
      {nullptr, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stub::strcmp16(c.a, c.b), c.exact) << fake::to_utf8(c.a ? c.a : u"NULL");
    EXPECT_EQ(stub::strcasecmp16(c.a, c.b), c.folded) << fake::to_utf8(c.a ? c.a : u"NULL");
  }
}

TEST(Strings, Compare8) {
  const struct {
    const char *a, *b;
    size_t n;
    int want;
  } cases[] = {
      {"abc", "abc", SIZE_MAX, 0},
      {"abc", "abd", SIZE_MAX, -1},
      {"abc", "ab", SIZE_MAX, 1},
      {"abcdef", "abcxyz", 3, 0},  // a prefix test
      {"abcdef", "abcxyz", 4, -1},
      {"x", "y", 0, 0},
      {"\xff", "a", SIZE_MAX, 1},  // unsigned bytes
      {nullptr, "a", SIZE_MAX, -1},
      {"a", nullptr, SIZE_MAX, 1},
      {nullptr, nullptr, 1, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stub::strncmp8(c.a, c.b, c.n), c.want) << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL");
}

TEST(Strings, EndsWithNoCase) {
  fake::Firmware fw;
  const CHAR16 *name = u"\\loader\\addons\\EXTRA.ADDON.EFI";
  EXPECT_EQ(stub::endswith_no_case(name, u".addon.efi"), name + 20);
  const CHAR16 *s = u"abc";
  EXPECT_EQ(stub::endswith_no_case(s, u""), s + 3);
  EXPECT_EQ(stub::endswith_no_case(s, u"ABC"), s);
  EXPECT_EQ(stub::endswith_no_case(s, u"xabc"), nullptr);
  EXPECT_EQ(stub::endswith_no_case(s, u"b"), nullptr);
  expect_assertion(fw, "suffix", [&] { stub::endswith_no_case(s, nullptr); });
}

TEST(Strings, Duplicate) {
  fake::Firmware fw;
  EXPECT_EQ(stub::xstrndup8(nullptr, 3), nullptr);
  EXPECT_EQ(stub::xstrndup16(nullptr, 3), nullptr);
  const struct {
    const char *s;
    size_t n;
    const char *want;
  } cases8[] = {{"abc", 2, "ab"}, {"abc", 0, ""}, {"ab", 10, "ab"}, {"a\0b", 3, "a"}, {"abc", SIZE_MAX, "abc"}};
  for (const auto &c : cases8) {
    char *d = stub::xstrndup8(c.s, c.n);
    EXPECT_STREQ(d, c.want);
    EXPECT_EQ(fw.pool.block(d)->size, std::strlen(c.want) + 1);  // no more than the copy needs
    stub::free(d);
  }
  CHAR16 *d = stub::xstrndup16(u"firmware", 4);
  EXPECT_EQ(std::u16string(d), u"firm");
  EXPECT_EQ(fw.pool.block(d)->size, 5 * sizeof(CHAR16));
  stub::free(d);
  d = stub::xstrndup16(u"whole", SIZE_MAX);
  EXPECT_EQ(std::u16string(d), u"whole");
  stub::free(d);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(Strings, Utf8ToUtf16) {
  fake::Firmware fw;
  const struct {
    std::string bytes;  // the input, NULs included
    size_t n;
    std::optional<std::u16string> want;  // nullopt: NULL
  } cases[] = {
      {"ab", 0, std::nullopt},
      {"ab", 1, u"a"},
      {"ab", 2, u"ab"},
      {"\xc3\xa9", 2, u"\u00e9"},
      {"\xe2\x82\xac!", 4, u"\u20ac!"},
      {"\xef\xbf\xbf", 3, u"\uffff"},
      {"\xf0\x9f\x98\x80", 4, u""},  // above 0xFFFF: nothing
      {"\xed\xa0\x80z", 4, u"z"},    // a surrogate value: nothing
      {"\xc3\x41" "b", 3, u"b"},     // the 'A' that breaks the sequence goes with it
      {std::string("\xc3\0b", 3), 3, u"b"},  // so does a NUL inside a sequence
      {std::string("a\0b", 3), 3, u"a"},     // a NUL where a character starts ends the text
      {"a\xe2\x82", 3, u"a"},        // a sequence cut off by n ends the conversion
      {"\xe2\x82\xac", 2, u""},
      {"\x80\xbf" "a\xfe\xff" "b", 6, u"ab"},  // bytes that cannot start a character are skipped alone
      {"\xc1\x81", 2, u"A"},         // over-long forms are let through
      {"\xf8\x88\x80\x80\x80z", 6, u"z"},  // 5 and 6 bytes decode to values above 0xFFFF
      {"\xfc\x84\x80\x80\x80\x80z", 7, u"z"},
      {"abc", SIZE_MAX, u"abc"},     // SIZE_MAX is the whole string
      {"\xc3", SIZE_MAX, u""},       // and stops at its end, whatever the sequence announced
  };
  for (const auto &c : cases) {
    // An exact-size copy, so that ASan sees any read past n.
    std::vector<char> in(c.bytes.begin(), c.bytes.end());
    if (c.n == SIZE_MAX) in.push_back(0);
    CHAR16 *got = stub::xstrn8_to_16(in.data(), c.n);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(got), *c.want) << fake::to_utf8(*c.want);
    stub::free(got);
  }
  EXPECT_EQ(stub::xstrn8_to_16(nullptr, 4), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

}  // namespace
