// Device paths: the stub's own text conversion and the firmware's, the end test that bounds every
// walk, cutting a path at a node, and the GPT partition UUID of a handle's volume.
#include "boot/files/device-path-util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/memory.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"

namespace {

using fake::DevicePath;

// Runs f, which must halt: the fake firmware turns a halt into a thrown fake::Halted, so the test
// goes on. The message is then looked for anywhere in the console text, with the source path as
// part of the match, so an assertion on the same expression in another source file does not count.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at src/boot/files/device-path-util.cpp"),
            std::string::npos)
      << fw.console_utf8();
}

// The text s as a string, "(none)" for NULL; s is freed.
std::u16string take(CHAR16 *s) {
  // The text is copied before the free below. "(none)" keeps NULL apart from an empty text: the
  // table below expects "(none)" for an empty path but "" for a file node with an empty name.
  std::u16string r = s ? s : u"(none)";
  stub::free(s);
  return r;
}

std::u16string text_of(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_STATUS want = EFI_SUCCESS) {
  // Starts as NULL, so a call that fails without storing a text comes back as "(none)".
  CHAR16 *text = nullptr;
  EXPECT_EQ(stub::device_path_to_str(path, &text), want);
  return take(text);
}

// No converter is installed here, so the stub writes the text itself. A node that is not a file
// name becomes Path(type,subtype,data in hex), and an instance end becomes a comma. In these cases
// the separator is a backslash where either neighbour is a file name, and '/' otherwise. It is
// added even if the name starts with one: data 01 00 in a node of type 3, subtype 5, then
// \main.efi, gives Path(3,5,0100)\\main.efi.
TEST(DevicePathText, FallbackConversion) {
  const struct {
    const char *what;
    DevicePath path;
    std::u16string want;
  } cases[] = {
      {"two file nodes", DevicePath().file(u"\\EFI").file(u"images\\main.efi").end(), u"\\EFI\\images\\main.efi"},
      {"messaging node, then a file",
       DevicePath().node(MESSAGING_DEVICE_PATH, 5, {0x01, 0x00}).file(u"\\main.efi").end(),
       u"Path(3,5,0100)\\\\main.efi"},
      {"node without data", DevicePath().node(HARDWARE_DEVICE_PATH, 1).end(), u"Path(1,1)"},
      {"nodes joined by '/'",
       DevicePath().node(ACPI_DEVICE_PATH, 1, {0xd0, 0x41, 0x03, 0x0a, 0x00, 0x00, 0x00, 0x00})
           .node(HARDWARE_DEVICE_PATH, 1, {0x00, 0x1f})
           .end(),
       u"Path(2,1,d041030a00000000)/Path(1,1,001f)"},
      {"hard drive then file",
       DevicePath().hard_drive({0xAB, 0xCD}).file(u"\\EFI\\BOOT\\BOOTX64.EFI").end(),
       u"Path(4,1,0100000000080000000000000000100000000000abcd00000000000000000000000000000202)"
       u"\\\\EFI\\BOOT\\BOOTX64.EFI"},
      {"empty path", DevicePath().end(), u"(none)"},
      {"instance end", DevicePath().file(u"\\a").end_instance().file(u"\\b").end(), u"\\a\\,\\\\b"},
      {"instance end first", DevicePath().end_instance().file(u"b").end(), u",\\b"},
      {"end node of another subtype", DevicePath().node(END_DEVICE_PATH_TYPE, 2).end(), u"Path(127,2)"},
      // The name is read no further than its node, NUL or not.
      {"name without NUL", DevicePath().node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0}).end(), u"ab"},
      {"name with an odd byte", DevicePath().node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b'}).end(), u"a"},
      {"empty name", DevicePath().node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP).end(), u""},
      // A node too short for its header ends the walk: what came before is the text.
      {"malformed node", DevicePath().file(u"\\a").raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0).file(u"x").end(),
       u"\\a"},
      {"malformed first node", DevicePath().raw_node(HARDWARE_DEVICE_PATH, 1, 3).end(), u"(none)"},
  };
  for (const auto &c : cases) {
    // A new firmware for each case, so that the memory check at the end of the loop body charges a
    // leak to the case that caused it.
    fake::Firmware fw;
    // Nodes may lie at any address: convert from an odd one as well.
    for (size_t offset : {0, 1}) {
      // Puts offset filler bytes in front of the path. The vector's storage is aligned, so an
      // offset of 1 places the first node at an odd address.
      std::vector<uint8_t> buffer(offset);
      buffer.insert(buffer.end(), c.path.bytes().begin(), c.path.bytes().end());
      EXPECT_EQ(text_of(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buffer.data() + offset)), c.want)
          << c.what << " at offset " << offset;
    }
    EXPECT_EQ(fw.memory_problems(), "") << c.what;
  }
}

TEST(DevicePathText, FirmwareConverterWhenThereIsOne) {
  fake::Firmware fw;
  fake::DevicePathToText converter;
  converter.install();
  DevicePath path;
  path.node(HARDWARE_DEVICE_PATH, 1).file(u"\\main.efi").end();

  // The fallback would give Path(1,1)\\main.efi for this path, so this reply can only have come
  // from the converter.
  converter.reply = u"PciRoot(0x0)/\\main.efi";
  EXPECT_EQ(text_of(path.get()), u"PciRoot(0x0)/\\main.efi");
  // ASSERT rather than EXPECT, because the lines below index calls[0].
  ASSERT_EQ(converter.calls.size(), 1u);
  EXPECT_EQ(converter.calls[0].path, path.bytes());
  EXPECT_FALSE(converter.calls[0].display_only);
  EXPECT_FALSE(converter.calls[0].allow_shortcuts);

  // Nothing from the converter: out of resources, and no fallback.
  converter.reply.reset();
  // A fallback text would show up here as Path(1,1) and the file name; "(none)" means that no text
  // was handed out.
  EXPECT_EQ(text_of(path.get(), EFI_OUT_OF_RESOURCES), u"(none)");
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(DevicePathText, ArgumentsAreAsserted) {
  // Left uninitialised, as only its address is used and the test never reads it.
  CHAR16 *text;
  DevicePath path;
  path.end();
  {
    fake::Firmware fw;
    expect_assertion(fw, "dp", [&] { (void)stub::device_path_to_str(nullptr, &text); });
  }
  {
    fake::Firmware fw;
    expect_assertion(fw, "ret", [&] { (void)stub::device_path_to_str(path.get(), nullptr); });
  }
}

// Both type and subtype make an end node: an instance end, or subtype 2 of the end type, does not
// stop a walk. A length below the 4 bytes of the node header does, since a walk that advanced by a
// length of 0 would stay on the same node forever. Lengths 3 and 4 test the two sides of that
// limit.
TEST(DevicePathEnd, EndOfThePathAndNodesNoWalkCanPass) {
  const struct {
    DevicePath node;
    bool end;
  } cases[] = {
      {DevicePath().end(), true},
      {DevicePath().end_instance(), false},
      {DevicePath().file(u"x"), false},
      {DevicePath().node(END_DEVICE_PATH_TYPE, 2), false},
      {DevicePath().raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0), true},
      {DevicePath().raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3), true},
      {DevicePath().raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4), false},
  };
  fake::Firmware fw;
  for (size_t i = 0; i < std::size(cases); i++) {
    // A mutable copy of the const table entry, on which get() is called.
    DevicePath node = cases[i].node;
    EXPECT_EQ(stub::device_path_is_end(node.get()), cases[i].end) << i;
  }
  expect_assertion(fw, "dp", [] { (void)stub::device_path_is_end(nullptr); });
}

TEST(DevicePathReplace, CutsAtTheNodeAndPutsTheNewOneInItsPlace) {
  fake::Firmware fw;
  DevicePath path;
  path.node(HARDWARE_DEVICE_PATH, 1, {1, 2}).hard_drive({9}).file(u"\\EFI\\main.efi").end();
  const std::vector<uint8_t> before = path.bytes();
  // The first node takes 6 bytes, a 4-byte header and 2 of data, so the hard-drive node starts at
  // 6. This must change along with that node's data.
  const size_t hd_offset = 6;
  DevicePath replacement;
  // No end() here: the replacement is a single node, and the function under test has to add the
  // end node itself.
  replacement.node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {7, 7, 7});

  // Copies the n bytes out before freeing the block, and requires the allocation to be exactly n
  // bytes, so a result with the right content in too large a buffer fails too.
  auto bytes_of = [](EFI_DEVICE_PATH_PROTOCOL *p, size_t n) {
    std::vector<uint8_t> b(reinterpret_cast<uint8_t *>(p), reinterpret_cast<uint8_t *>(p) + n);
    EXPECT_EQ(fake::current().pool.block(p)->size, n);
    stub::free(p);
    return b;
  };
  // Written out by hand, so that the expected end does not depend on the DevicePath builder.
  const std::vector<uint8_t> end = {0x7F, 0xFF, 0x04, 0x00};

  // At the start without a new node: the end node alone.
  EXPECT_EQ(bytes_of(stub::device_path_replace_node(path.get(), path.get(), nullptr), 4), end);

  // At the hard drive: the first node, the new one, the end.
  std::vector<uint8_t> want(before.begin(), before.begin() + hd_offset);
  // 6 bytes kept, 7 for the replacement (4 of header, 3 of data) and 4 for the end node: 17 in
  // all. The file node behind the cut is gone.
  want.insert(want.end(), replacement.bytes().begin(), replacement.bytes().end());
  want.insert(want.end(), end.begin(), end.end());
  EXPECT_EQ(bytes_of(stub::device_path_replace_node(path.get(), path.at(hd_offset), replacement.get()), want.size()),
            want);

  // At the hard drive without a new node: the disk's path.
  want.assign(before.begin(), before.begin() + hd_offset);
  want.insert(want.end(), end.begin(), end.end());
  EXPECT_EQ(bytes_of(stub::device_path_replace_node(path.get(), path.at(hd_offset), nullptr), want.size()), want);

  // The result is a new allocation each time; the path passed in must keep its bytes.
  EXPECT_EQ(path.bytes(), before);
  EXPECT_EQ(fw.memory_problems(), "");
  expect_assertion(fw, "path", [&] { (void)stub::device_path_replace_node(nullptr, path.get(), nullptr); });
}

// The first three groups of the UUID text are stored low byte first and the rest in order: 78 56
// 34 12 reads as 12345678, BC 9A as 9ABC, but 01 23 as 0123.
constexpr std::array<uint8_t, 16> kSignature = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// Gives a different text from kSignature, so the result shows which of two hard-drive nodes was
// used.
constexpr std::array<uint8_t, 16> kOtherSignature = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};

std::u16string uuid_of(EFI_HANDLE handle) { return take(stub::device_path_gpt_part_uuid(handle)); }

// The walk passes over other nodes, MBR hard drives and instance ends, and stops at the first GPT
// node, the end node or a malformed node. The short node has 37 data bytes where a full one has
// 38, so only its last field is missing. All its bytes are 2 and so is the type of the ACPI node
// behind it, so code that ignored the length would take it for a GPT partition.
TEST(DevicePathPartUuid, FirstGptHardDriveNodeDecides) {
  const struct {
    const char *what;
    DevicePath path;
    std::u16string want;
  } cases[] = {
      {"GPT partition", DevicePath().node(HARDWARE_DEVICE_PATH, 1, {0, 0x1f}).hard_drive(kSignature).end(),
       u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"MBR partition", DevicePath().hard_drive(kSignature, SIGNATURE_TYPE_MBR, MBR_TYPE_PCAT).end(), u"(none)"},
      {"MBR node, then a GPT one",
       DevicePath().hard_drive(kOtherSignature, SIGNATURE_TYPE_MBR).hard_drive(kSignature).end(),
       u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"two GPT nodes", DevicePath().hard_drive(kOtherSignature).hard_drive(kSignature).end(),
       u"44332211-6655-8877-99AA-BBCCDDEEFF00"},
      {"after an instance end", DevicePath().node(HARDWARE_DEVICE_PATH, 1).end_instance().hard_drive(kSignature).end(),
       u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"network path", DevicePath().node(MESSAGING_DEVICE_PATH, 11, std::vector<uint8_t>(33)).end(), u"(none)"},
      {"after the end", DevicePath().end().hard_drive(kSignature).end(), u"(none)"},
      // A hard-drive node too short for its signature fields is passed over, not read past.
      // (The next node's type byte would be read as its SignatureType.)
      {"short hard-drive node",
       DevicePath()
           .node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(37, 2))
           .node(ACPI_DEVICE_PATH, 1, std::vector<uint8_t>(8))
           .end(),
       u"(none)"},
      {"behind a malformed node",
       DevicePath().raw_node(HARDWARE_DEVICE_PATH, 1, 0).hard_drive(kSignature).end(), u"(none)"},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    // The handle is given a pointer into this copy, so the copy has to stay alive until uuid_of
    // returns.
    DevicePath path = c.path;
    EFI_HANDLE handle = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, path.get());
    EXPECT_EQ(uuid_of(handle), c.want) << c.what;
    EXPECT_EQ(fw.memory_problems(), "") << c.what;
  }
}

TEST(DevicePathPartUuid, NoHandleOrNoPathGivesNone) {
  fake::Firmware fw;
  EXPECT_EQ(uuid_of(nullptr), u"(none)");
  // A handle without the protocol is an ordinary case and gives NULL, as no handle does. Below,
  // the protocol is found but its pointer is NULL, and that halts.
  EXPECT_EQ(uuid_of(fw.new_handle()), u"(none)");
  // A firmware that hands out a NULL path trips the end test's assertion.
  EFI_HANDLE handle = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
  expect_assertion(fw, "dp", [&] { (void)stub::device_path_gpt_part_uuid(handle); });
}

}  // namespace
