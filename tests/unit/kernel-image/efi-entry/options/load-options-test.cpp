// The load options of the PE road: EFI_LOAD_OPTION unwrapping and the conversion of the UTF-16
// options to the 8-bit command line, with its measurement and its 2047-byte cut.
#include "efi-entry/options/load-options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/trust/fake-tpm.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using efi_stub_test::StubOptionsTest;

Bytes utf16(const std::u16string &text) {
  Bytes bytes(text.size() * 2);
  if (!text.empty()) memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A device-path node: type, subtype, length (header included), payload.
Bytes node(uint8_t type, uint8_t subtype, size_t payload, uint16_t length = 0) {
  if (length == 0) length = static_cast<uint16_t>(4 + payload);
  Bytes bytes = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  bytes.resize(4 + payload, 0x5A);
  return bytes;
}
const Bytes kFileNode = node(0x04, 0x04, 20);
const Bytes kEndNode = node(0x7F, 0xFF, 0);

// The record's description, and where its file path begins: Attributes, FilePathListLength, then
// the description with its terminating zero.
const Bytes kDescription = utf16(std::u16string(u"Vantrel server\0", 15));
const size_t kPathOffset = 6 + kDescription.size();

// An EFI_LOAD_OPTION record; FilePathListLength is the path's size unless given.
Bytes load_option(uint32_t attributes, const Bytes &path, const Bytes &optional,
                  std::optional<uint16_t> path_length = std::nullopt) {
  const uint16_t length = path_length.value_or(static_cast<uint16_t>(path.size()));
  Bytes bytes = {static_cast<uint8_t>(attributes),      static_cast<uint8_t>(attributes >> 8),
                 static_cast<uint8_t>(attributes >> 16), static_cast<uint8_t>(attributes >> 24),
                 static_cast<uint8_t>(length),           static_cast<uint8_t>(length >> 8)};
  return bytes + kDescription + path + optional;
}

const std::string kDescriptorWarnings =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

class LoadOptionsTest : public StubOptionsTest {
 protected:
  // The command line made of these load options (the whole vector, or size bytes of it). The
  // options sit in a buffer of exactly their size, so ASan sees any read past them.
  std::string convert(const Bytes &options, std::optional<uint32_t> size = std::nullopt) {
    auto buffer = std::make_unique<uint8_t[]>(options.size());
    if (!options.empty()) memcpy(buffer.get(), options.data(), options.size());
    image.LoadOptions = options.empty() ? nullptr : buffer.get();
    image.LoadOptionsSize = size.value_or(static_cast<uint32_t>(options.size()));
    char *cmdline = efi_stub::efi_load_options_to_cmdline(&image);
    if (cmdline == nullptr) {
      ADD_FAILURE() << "no command line";
      return {};
    }
    const std::string text(cmdline);
    const fake::PoolBlock *block = fw.pool.block(cmdline);
    EXPECT_NE(block, nullptr);
    if (block != nullptr) {
      EXPECT_EQ(block->type, EfiLoaderData);
      allocated = block->size;
    }
    fw.pool.free(cmdline);
    return text;
  }

  EFI_LOADED_IMAGE_PROTOCOL image{};
  size_t allocated = 0;
};

TEST_F(LoadOptionsTest, Utf16BecomesUtf8) {
  const struct {
    Bytes options;
    std::string expected;
  } cases[] = {
      {utf16(std::u16string(u"quiet  foo\0bar\0", 15)), "quiet  foo"},
      {utf16(u"root=/dev/sda1\nquiet"), "root=/dev/sda1"},
      {utf16(u"h\u00e9\u20ac\U0001F600"), "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {utf16(u"ab\xD83D"), "ab"},  // a final lone high surrogate adds nothing
      {utf16(u"\xD83Dx"), "\xEF\xBF\xBDx"},
      {utf16(u"\xDE00x"), "\xEF\xBF\xBDx"},
      {utf16(u"abc"), "abc"},       // no terminator at all
      {utf16(u"a=\"b c\""), "a=\"b c\""},  // quotes are copied
      {{}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(convert(c.options), c.expected);
    EXPECT_EQ(allocated, c.expected.size() + 1);
  }
  EXPECT_EQ(console(), "");
}

TEST_F(LoadOptionsTest, OddAndZeroSizesDropTheSpareBytes) {
  EXPECT_EQ(convert(utf16(u"abc"), 5), "ab");
  EXPECT_EQ(convert(utf16(u"abc"), 0), "");
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(LoadOptionsTest, LongOptionsAreCutAtABlankOutsideQuotes) {
  const std::u16string quoted = u"opt=\"" + std::u16string(1000, u'a') + u" " + std::u16string(1993, u'b') + u"\"";
  ASSERT_EQ(quoted.size(), 3000u);
  std::string euros;
  for (int i = 0; i < 682; ++i) euros += "\xE2\x82\xAC";
  const struct {
    std::u16string options;
    std::string expected;
    bool cut;
  } cases[] = {
      {std::u16string(2047, u'a'), std::string(2047, 'a'), false},
      {std::u16string(2048, u'a'), "", true},
      {std::u16string(3000, u'a'), "", true},
      {std::u16string(1500, u'a') + u" " + std::u16string(1499, u'b'), std::string(1500, 'a'), true},
      {u"x y " + quoted, "x y", true},
      {quoted, "", true},
      {std::u16string(10, u'a') + u"\t" + std::u16string(3000, u'b'), std::string(10, 'a'), true},
      {u"a\u00a0" + std::u16string(3000, u'b'), "", true},  // a hard space above 0x7F is no cut point
      {u"a " + std::u16string(1000, u'\u20ac'), "a", true},
      {std::u16string(682, u'\u20ac') + u"a", euros + "a", false},  // 2047 bytes in all
  };
  for (const auto &c : cases) {
    fw.console.clear();
    const std::string cmdline = convert(utf16(c.options));
    EXPECT_EQ(cmdline, c.expected);
    EXPECT_EQ(allocated, c.expected.size() + 1);
    const std::string message = "EFI stub: ERROR: Command line is too long: truncated to " +
                                std::to_string(c.expected.size()) + " bytes\r\n";
    EXPECT_EQ(console(), c.cut ? message : "") << cmdline.size();
  }
}

TEST_F(LoadOptionsTest, PoolFailureGivesNothing) {
  fw.pool.fail_next(1);
  const Bytes options = utf16(u"quiet");
  image.LoadOptions = const_cast<uint8_t *>(options.data());
  image.LoadOptionsSize = static_cast<uint32_t>(options.size());
  EXPECT_EQ(efi_stub::efi_load_options_to_cmdline(&image), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

// PCR 9 gets the options as the firmware gave them, before any unwrapping.
TEST_F(LoadOptionsTest, RawOptionsAreMeasured) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  const Bytes record = load_option(1, kFileNode + kEndNode, utf16(u"quiet"));
  EXPECT_EQ(convert(record), "quiet");
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].data, record);
  EXPECT_EQ(tpm.events[0].index(), 9u);
  const std::vector<uint8_t> description = tpm.events[0].description();
  EXPECT_EQ(std::string(description.begin(), description.end()), std::string("LOADED_IMAGE::LoadOptions\0", 26));

  EXPECT_EQ(convert({}), "");
  EXPECT_EQ(tpm.events.size(), 1u);  // nothing to measure
  EXPECT_EQ(convert(utf16(u"abc"), 0), "");
  EXPECT_EQ(tpm.events.size(), 1u);
}

TEST_F(LoadOptionsTest, OptionalDataOfALoadOptionBecomesTheCommandLine) {
  EXPECT_EQ(convert(load_option(1, kFileNode + kEndNode, utf16(u"root=/dev/vda2 quiet"))), "root=/dev/vda2 quiet");
  EXPECT_EQ(console(), kDescriptorWarnings);

  fw.console.clear();
  EXPECT_EQ(convert(load_option(1, kFileNode + kEndNode, {})), "");
  EXPECT_EQ(console(), "");  // each warning once per boot
}

// What efi_unwrap_load_option makes of records well formed and not: the offset of the data it
// keeps, or nothing when the options stay whole.
TEST_F(LoadOptionsTest, UnwrapsOnlyWellFormedRecords) {
  const Bytes path = kFileNode + kEndNode;
  const Bytes data = utf16(u"x=1");
  const uint16_t path_size = static_cast<uint16_t>(path.size());
  const Bytes odd_path = node(0x01, 0x04, 1) + kEndNode;  // a 5-byte node: the data starts at an odd offset
  const struct {
    const char *what;
    Bytes options;
    std::optional<size_t> data_offset;
  } cases[] = {
      {"well formed", load_option(1, path, data), kPathOffset + path.size()},
      {"all allowed attributes", load_option(0x1F09, path, data), kPathOffset + path.size()},
      {"end node type with bit 7", load_option(0, kFileNode + node(0xFF, 0xFF, 0), data), kPathOffset + path.size()},
      {"instance end, then entire end", load_option(1, kFileNode + node(0x7F, 0x01, 0) + kEndNode, data),
       kPathOffset + path.size() + 4},
      {"odd node length", load_option(1, odd_path, data), kPathOffset + odd_path.size()},
      {"attribute bit 1", load_option(0x2, path, data), std::nullopt},
      {"attribute bit 16", load_option(0x10001, path, data), std::nullopt},
      {"path length one short", load_option(1, path, data, path_size - 1), std::nullopt},
      {"path length one long", load_option(1, path, data, path_size + 1), std::nullopt},
      {"instance end only", load_option(1, kFileNode + node(0x7F, 0x01, 0), data), std::nullopt},
      {"no end node", load_option(1, kFileNode, {}), std::nullopt},
      {"node shorter than its header", load_option(1, node(0x04, 0x04, 0, 3) + kEndNode, data), std::nullopt},
      {"node past the end", load_option(1, node(0x04, 0x04, 0, 0x400) + kEndNode, data), std::nullopt},
      {"description without its zero", Bytes{1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0, 'c'}, std::nullopt},
      {"shorter than the head", Bytes{1, 0, 0, 0, 4}, std::nullopt},
  };
  for (const auto &c : cases) {
    const void *options = c.options.data();
    uint32_t size = static_cast<uint32_t>(c.options.size());
    efi_stub::efi_unwrap_load_option(&options, &size);
    if (c.data_offset) {
      EXPECT_EQ(options, c.options.data() + *c.data_offset) << c.what;
      EXPECT_EQ(size, c.options.size() - *c.data_offset) << c.what;
    } else {
      EXPECT_EQ(options, c.options.data()) << c.what;
      EXPECT_EQ(size, c.options.size()) << c.what;
    }
  }

  const void *options = nullptr;
  uint32_t size = 64;
  efi_stub::efi_unwrap_load_option(&options, &size);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 64u);
}

TEST_F(LoadOptionsTest, OptionalDataAtAnOddOffsetConverts) {
  EXPECT_EQ(convert(load_option(1, node(0x01, 0x04, 1) + kEndNode, utf16(u"console=ttyS0 \u00e9"))),
            "console=ttyS0 \xC3\xA9");
}

// 32-bit firmware lays the protocol out with 4-byte pointers: LoadOptionsSize at 0x18, LoadOptions
// at 0x1C.
TEST_F(LoadOptionsTest, Reads32BitLayoutOn32BitFirmware) {
  alignas(8) uint8_t protocol32[0x38] = {};
  const uint32_t size = 0x1234, address = 0x7654321;
  memcpy(protocol32 + 0x18, &size, 4);
  memcpy(protocol32 + 0x1C, &address, 4);
  memset(protocol32 + 0x20, 0xFF, 4);  // the next field, ImageBase, must not leak into the pointer

  efi_stub::firmware_is_64bit = 0;
  const void *options = nullptr;
  uint32_t read_size = 0;
  efi_stub::efi_loaded_image_options(reinterpret_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(protocol32), &options,
                                     &read_size);
  EXPECT_EQ(read_size, size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(options), address);
}

}  // namespace
