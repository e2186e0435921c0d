// Joining the initrd pieces into the one buffer the kernel gets, and releasing the generated slots.
#include "boot/initrd/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/image/addons.h"
#include "boot/core/memory.h"
#include "fake/firmware/fake-console.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-tpm.h"

namespace {

using namespace std::string_view_literals;

// The slot keeps a pointer into the view, so the viewed bytes must outlive every use of the slot.
// The const_cast is there because iov_base is not const, and the length comes from the view, not
// from a terminator.
stub::iovec piece(std::string_view s) { return {const_cast<char *>(s.data()), s.size()}; }

// A generated slot's content: pool memory, as the archive writer leaves it.
stub::iovec pooled(std::string_view s) {
  // The copy is s.size() bytes without a terminating NUL. The caller owns it and hands it back
  // through initrds_free.
  void *p = stub::xmalloc(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// The explicit length keeps the NUL padding in the result, which a plain C string conversion would
// cut at the first zero. It reads the pages directly, so call it before pages_free.
std::string joined(const stub::pages &p, size_t size) {
  return {static_cast<const char *>(stub::PHYSICAL_ADDRESS_TO_POINTER(p.addr)), size};
}

// expr is searched for verbatim in the console text, so it must be spelled exactly as the asserted
// expression in the code under test; changing that expression means changing the string here. The
// file position after "failed at " is left open. The firmware must already exist, since the
// message is read from its console.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at "), std::string::npos) << fw.console_utf8();
}

TEST(InitrdCombine, PiecesInListOrderEachPaddedToFourBelow4GiB) {
  const struct {
    // Each piece grows to the next multiple of four: lengths 1, 4, 7 and 2 take 4 + 4 + 8 + 4 = 20
    // bytes. The last piece is padded too. The sv suffix matters, because the expected bytes
    // contain NULs.
    std::vector<std::string_view> pieces;
    std::string_view want;
    size_t pages;
  } cases[] = {
      {{"u"sv, "abcd"sv, "1234567"sv, "xy"sv}, "u\0\0\0abcd1234567\0xy\0\0"sv, 1},
      {{"abc"sv, "d"sv}, "abc\0d\0\0\0"sv, 1},
  };
  for (const auto &c : cases) {
    // A new firmware for each case makes requests[0] the request of this case.
    fake::Firmware fw;
    std::vector<stub::iovec> list;
    for (std::string_view p : c.pieces) list.push_back(piece(p));
    stub::pages pages = {};
    size_t size = 0;
    ASSERT_EQ(stub::combine_initrds(list.data(), list.size(), &pages, &size), EFI_SUCCESS);
    EXPECT_EQ(joined(pages, size), c.want);
    EXPECT_EQ(pages.n_pages, c.pages);

    // One request means that the attempt below 4 GiB succeeded and no second one was made.
    ASSERT_EQ(fw.pages.requests.size(), 1u);
    const fake::PageRequest &r = fw.pages.requests[0];
    EXPECT_EQ(r.type, AllocateMaxAddress);
    EXPECT_EQ(r.memory_type, EfiLoaderData);
    // The limit is the highest address the allocation may use, hence 4 GiB minus one.
    EXPECT_EQ(r.address, 0xFFFFFFFFu);
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_EQ(r.result, pages.addr);
    EXPECT_LT(pages.addr + size, UINT64_C(0x100000000));
    stub::pages_free(&pages);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(InitrdCombine, PageCountCoversTheLastPartialPage) {
  fake::Firmware fw;
  // Both strings need names: the table below stores pointers into them.
  const std::string page(4096, 'p'), odd(4095, 'o');
  const struct {
    std::vector<stub::iovec> list;
    // Sizes are sums of padded pieces: 4096 + 4 and 4095 + 1 padded to 4096 + 4 both give 4100,
    // which needs a second page. Two odd pieces give exactly 8192, which must not take a third.
    size_t size, pages;
  } cases[] = {
      {{piece(page), piece("x")}, 4100, 2},
      {{piece(odd), piece("x")}, 4100, 2},
      {{piece(odd), piece(odd)}, 8192, 2},
      {{piece(page), piece(page), piece("y")}, 8196, 3},
  };
  for (const auto &c : cases) {
    stub::pages pages = {};
    size_t size = 0;
    ASSERT_EQ(stub::combine_initrds(c.list.data(), c.list.size(), &pages, &size), EFI_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(pages.n_pages, c.pages);
    // Padding of the inner pieces is zero, not what the fresh pages held.
    if (c.list[0].iov_len == odd.size()) EXPECT_EQ(joined(pages, size)[4095], '\0');
    // The firmware is shared by the cases, so each one returns its pages before the single memory
    // check at the end.
    stub::pages_free(&pages);
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(InitrdCombine, AnyAddressWhenLowMemoryIsRefused) {
  fake::Firmware fw;
  // Requests with an upper address limit now fail, which forces the second attempt without a
  // limit.
  fw.pages.max_address_policy = fake::MaxAddressPolicy::fail;
  stub::iovec list[] = {piece("one"), piece("two")};
  stub::pages pages = {};
  size_t size = 0;
  ASSERT_EQ(stub::combine_initrds(list, 2, &pages, &size), EFI_SUCCESS);
  EXPECT_EQ(joined(pages, size), "one\0two\0"sv);
  // The refused request is recorded as well, so the fallback is the second entry and its result is
  // the address handed out.
  ASSERT_EQ(fw.pages.requests.size(), 2u);
  EXPECT_NE(fw.pages.requests[0].status, EFI_SUCCESS);
  EXPECT_EQ(fw.pages.requests[1].type, AllocateAnyPages);
  EXPECT_EQ(fw.pages.requests[1].memory_type, EfiLoaderData);
  EXPECT_EQ(fw.pages.requests[1].pages, 1u);
  EXPECT_EQ(pages.addr, fw.pages.requests[1].result);
  EXPECT_EQ(pages.n_pages, 1u);
  stub::pages_free(&pages);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(InitrdCombine, OverflowingTotalsAreRefusedBeforeAnyAllocation) {
  // One byte can back these huge lengths because the refusal has to come before any piece is read.
  static char byte;
  const struct {
    const char *what;
    // With a 64-bit size_t, 2^64 - 3 wraps when rounded up to four. 2^64 - 4 is already a multiple
    // of four, and adding 4 wraps it. In the last case the raw sum 2^64 - 8 + 1 + 1 fits, but each
    // single byte counts as 4, which reaches 2^64.
    std::vector<stub::iovec> list;
  } cases[] = {
      {"one piece above 2^64 - 4", {{&byte, SIZE_MAX - 2}}},
      {"a sum that wraps", {{&byte, SIZE_MAX - 3}, {&byte, 4}}},
      {"padding that wraps the sum", {{&byte, SIZE_MAX - 7}, {&byte, 1}, {&byte, 1}}},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    // The sevens are markers: the address and the size must still hold them after the refusal.
    stub::pages pages = {7, 7};
    size_t size = 7;
    EXPECT_EQ(stub::combine_initrds(c.list.data(), c.list.size(), &pages, &size), EFI_OUT_OF_RESOURCES) << c.what;
    EXPECT_TRUE(fw.pages.requests.empty()) << c.what;
    EXPECT_EQ(pages.addr, 7u) << c.what;
    EXPECT_EQ(size, 7u) << c.what;
  }
}

TEST(InitrdCombine, Assertions) {
  {
    fake::Firmware fw;
    // Two failures are needed, one for the request below 4 GiB and one for the fallback. With one,
    // the call would succeed as in the test above.
    fw.pages.fail_next(2);
    stub::iovec list[] = {piece("one"), piece("two")};
    stub::pages pages;
    size_t size;
    expect_assertion(fw, "BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS",
                     [&] { (void)stub::combine_initrds(list, 2, &pages, &size); });
  }
  {
    fake::Firmware fw;
    stub::pages pages;
    size_t size;
    // A null list is acceptable by this condition when the count is 0, so the count must be
    // nonzero here.
    expect_assertion(fw, "initrds || n_initrds == 0", [&] { (void)stub::combine_initrds(nullptr, 2, &pages, &size); });
  }
  {
    fake::Firmware fw;
    expect_assertion(fw, "initrds", [] { stub::initrds_free(nullptr); });
  }
}

// The slots as the main flow lists and joins them: the section in place and unpadded in its slot,
// padded once joined before the generated archives; afterwards only the generated slots go.
TEST(InitrdSlots, ListedInSlotOrderJoinedAndReleased) {
  fake::Firmware fw;
  static const char section[] = "initrd";  // 6 bytes: padded to 8 in the join
  // Slots left zeroed count as unset, and appending one adds nothing to the list.
  stub::iovec initrds[stub::_INITRD_MAX] = {};
  initrds[stub::INITRD_BASE] = {const_cast<char *>(section), 6};
  initrds[stub::INITRD_OSREL] = pooled("osrel");
  initrds[stub::INITRD_CREDENTIAL] = pooled("ARCH");

  stub::pages pages = {};
  size_t size = 0;
  {
    stub::initrd_list list;
    // The slots were filled with osrel before the credential, but this loop walks them by index,
    // and that decides the order of the join.
    for (size_t i = 0; i < stub::_INITRD_MAX; i++) list.append(initrds[i]);
    ASSERT_EQ(list.size(), 3u);
    // The list refers to the section's own bytes and does not copy them.
    EXPECT_EQ(list.data()[0].iov_base, section);
    ASSERT_EQ(stub::combine_initrds(list.data(), list.size(), &pages, &size), EFI_SUCCESS);
  }
  // 6 padded to 8, then 4, then 5 padded to 8: 20 bytes.
  EXPECT_EQ(joined(pages, size), "initrd\0\0ARCHosrel\0\0\0"sv);

  stub::initrds_free(initrds);
  // The base slot points at static memory, not at a pool allocation, so the release has to leave
  // it alone.
  EXPECT_EQ(initrds[stub::INITRD_BASE].iov_base, section);
  EXPECT_EQ(initrds[stub::INITRD_BASE].iov_len, 6u);
  // The released slots are also cleared, which is what lets the second call below find nothing to
  // free.
  for (size_t i = stub::INITRD_CREDENTIAL; i < stub::_INITRD_MAX; i++) EXPECT_FALSE(stub::iovec_is_set(initrds[i]));
  stub::initrds_free(initrds);  // twice is harmless
  stub::pages_free(&pages);
  EXPECT_EQ(fw.memory_problems(), "");
}

// Addon records over static bytes: the walk only reads them.
stub::named_addon addon(const char16_t *name, std::string_view blob) {
  return {const_cast<CHAR16 *>(name), const_cast<char *>(blob.data()), blob.size()};
}

// Copies by length, so the result stays valid after the list is gone and can be compared by value.
std::vector<std::string> contents(const stub::initrd_list &list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); i++)
    out.emplace_back(static_cast<const char *>(list.data()[i].iov_base), list.data()[i].iov_len);
  return out;
}

enum class Kind { ucode, initrd };

// Lets one table drive both functions, which take the same arguments but walk the addons in
// opposite directions.
void measure_and_append(Kind kind, const stub::named_addon *addons, size_t n, stub::initrd_list *list, int *flag) {
  if (kind == Kind::ucode)
    stub::measure_and_append_ucode_addons(addons, n, list, flag);
  else
    stub::measure_and_append_initrd_addons(addons, n, list, flag);
}

// Microcode addons go last to first, initrd addons first to last; each is a tagged PCR 12 event
// described by its file name, and a blob without bytes is measured but not listed.
TEST(InitrdAddons, MeasuredThenAppendedInTheirOrder) {
  const stub::named_addon addons[] = {addon(u"a.addon.efi", "AAAA"), addon(u"b.addon.efi", "B"),
                                      addon(u"empty.addon.efi", "")};
  const struct {
    Kind kind;
    uint32_t tag;
    std::vector<std::u16string> events;
    std::vector<std::string> listed;
  } cases[] = {
      {Kind::ucode, 0xDAC08E1A, {u"empty.addon.efi", u"b.addon.efi", u"a.addon.efi"}, {"B", "AAAA"}},
      {Kind::initrd, 0x49DFFE0F, {u"a.addon.efi", u"b.addon.efi", u"empty.addon.efi"}, {"AAAA", "B"}},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    fake::Tcg2 tpm;
    tpm.install(fw.protocols);
    // -1 is neither of the results 0 and 1, so the final 1 must have been written by the call.
    int flag = -1;
    {
      // The inner scope destroys the list before memory_problems is asked.
      stub::initrd_list list;
      measure_and_append(c.kind, addons, 3, &list, &flag);
      EXPECT_EQ(contents(list), c.listed);
      // They follow whatever the list held.
      list.append(piece("slot"));
      EXPECT_EQ(contents(list).back(), "slot");
    }
    EXPECT_EQ(flag, 1);
    std::vector<std::u16string> described;
    for (const fake::MeasuredEvent &ev : tpm.events) {
      described.push_back(ev.description16());
      EXPECT_EQ(ev.index(), 12u);
      EXPECT_EQ(ev.event_type(), 6u);  // EV_EVENT_TAG
      EXPECT_EQ(ev.tag_id(), c.tag);
    }
    EXPECT_EQ(described, c.events);
    // The first event belongs to the empty addon for microcode, 0 bytes, and to the "AAAA" addon
    // for initrds, 4 bytes.
    EXPECT_EQ(tpm.events[0].data.size(), c.kind == Kind::ucode ? 0u : 4u);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(InitrdAddons, AFailedMeasurementDropsTheRestOfItsKind) {
  const stub::named_addon addons[] = {addon(u"a.addon.efi", "AAAA"), addon(u"b.addon.efi", "B")};
  const struct {
    Kind kind;
    const char *message;
  } cases[] = {
      {Kind::ucode, "Unable to extend PCR 12 with UCODE addon 'b.addon.efi': Device error"},
      {Kind::initrd, "Unable to extend PCR 12 with INITRD addon 'a.addon.efi': Device error"},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    fake::Tcg2 tpm;
    tpm.install(fw.protocols);
    // The fake still records an event whose extension fails, so a count of 1 below shows that the
    // second addon was not even tried. For microcode the first one tried is b, for initrds it is
    // a.
    tpm.extend_status = EFI_DEVICE_ERROR;
    int flag = 1;
    {
      stub::initrd_list list;
      measure_and_append(c.kind, addons, 2, &list, &flag);
      EXPECT_EQ(list.size(), 0u);
    }
    EXPECT_EQ(tpm.events.size(), 1u);
    // The flag came in as 1, and the failure does not clear it.
    EXPECT_EQ(flag, 1);
    EXPECT_NE(fw.console_utf8().find(c.message), std::string::npos) << fw.console_utf8();
  }
}

TEST(InitrdAddons, WithoutATpmTheyAreAppendedUnmeasured) {
  fake::Firmware fw;
  const stub::named_addon addons[] = {addon(u"a.addon.efi", "AAAA")};
  // Starting from 1 shows that the missing TPM actively sets the flag to 0.
  int flag = 1;
  stub::initrd_list list;
  stub::measure_and_append_initrd_addons(addons, 1, &list, &flag);
  EXPECT_EQ(contents(list), std::vector<std::string>{"AAAA"});
  EXPECT_EQ(flag, 0);
  // None at all is fine and changes nothing.
  stub::measure_and_append_ucode_addons(nullptr, 0, &list, &flag);
  EXPECT_EQ(list.size(), 1u);
}

TEST(InitrdAddons, Assertions) {
  const struct {
    const char *expr;
    Kind kind;
  } cases[] = {{"ucode_addons || n_ucode_addons == 0", Kind::ucode},
               {"initrd_addons || n_initrd_addons == 0", Kind::initrd}};
  for (const auto &c : cases) {
    fake::Firmware fw;
    stub::initrd_list list;
    int flag = -1;
    expect_assertion(fw, c.expr, [&] { measure_and_append(c.kind, nullptr, 1, &list, &flag); });
  }
}

}  // namespace
