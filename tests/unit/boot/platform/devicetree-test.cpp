// Device trees: the root-"compatible" reader over trees made by dtc and over hand-made and
// hand-mutated ones, the comparison the ".dtbauto" choice uses, and installation into the
// configuration table with the firmware's fix-up protocol, its restore, and the two install steps of
// the main flow with the measurement of device-tree addons.
#include "boot/platform/devicetree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/image/pe.h"
#include "efi/tables/devicetree.h"
#include "efi/protocols.h"
#include "fake/platform/fake-devicetree.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-tpm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header field offsets.
constexpr size_t kMagic = 0, kTotalSize = 4, kOffStruct = 8, kOffStrings = 12, kSizeStrings = 32, kSizeStruct = 36;

// Device tree fields are big-endian. Each byte is widened before the shift, because a byte
// promoted to int could overflow into the sign bit at 24. Nothing checks the range: off + 3 must
// lie inside the vector.
uint32_t get_be32(const Bytes &b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}
// Writes the most significant byte first, with shifts of 24, 16, 8 and 0. It overwrites existing
// bytes and does not grow the vector.
void put_be32(Bytes &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Takes the tree by value, so the caller's tree stays intact for the next case, and calls can be
// nested to change two fields at once.
Bytes with_field(Bytes b, size_t off, uint32_t v) {
  put_be32(b, off, v);
  return b;
}

// The bytes of a tree in a 4-aligned allocation of exactly that size (rounded up to whole cells), so
// that the sanitizers see any read past it.
class Blob {
 public:
  // The cell count is rounded up, so 41 bytes get 11 cells, 44 bytes. A nonzero shift moves the
  // tree off the 4-byte boundary and enlarges the allocation to match. The copy sits in the body
  // because data() needs mem_ and shift_ to be set.
  explicit Blob(const Bytes &b, size_t shift = 0)
      : mem_(new uint32_t[(b.size() + shift + 3) / 4]), size_(b.size()), shift_(shift) {
    std::memcpy(data(), b.data(), b.size());
  }
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(mem_.get()) + shift_; }
  size_t size() const { return size_; }

 private:
  // An array of 32-bit cells gives the alignment that a byte array would not promise.
  std::unique_ptr<uint32_t[]> mem_;
  size_t size_;
  size_t shift_;
};

// A tree made by dtc from source text.
Bytes dtc(const std::string &dts) {
  // mkdtemp replaces the six X characters in place, hence a writable array. If it fails, the empty
  // result is returned without a test failure being recorded here.
  char dir[] = "/tmp/devicetree-test-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string in = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
  // The temporary stream is closed at the end of the statement, so the source is on disk before
  // dtc is started.
  std::ofstream(in) << dts;
  // Standard error is sent into the pipe, so that the messages of dtc can appear in the failure
  // text below.
  const std::string command = "dtc -q -I dts -O dtb -o " + out + " " + in + " 2>&1";
  FILE *p = popen(command.c_str(), "r");
  std::string diagnostics;
  if (p) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) diagnostics += buf;
  }
  // pclose waits for dtc to exit, so the output file is complete before it is opened. A failed
  // popen gives -1 and is reported like a failed run.
  const int rc = p ? pclose(p) : -1;
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Both files go first, since rmdir removes only an empty directory.
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  // These are EXPECT checks because ASSERT needs a function returning void. They come after the
  // cleanup, so a failing run leaves no files behind either.
  EXPECT_EQ(rc, 0) << dts << diagnostics;
  EXPECT_FALSE(b.empty()) << dts;
  return b;
}

// Structure blocks written cell by cell, for what dtc refuses to make.
class Structure {
 public:
  // Appends four big-endian bytes and returns the object so that calls can be chained. Tests also
  // use it directly for tokens and for deliberately broken properties.
  Structure &cell(uint32_t v) {
    Bytes c(4);
    put_be32(c, 0, v);
    bytes.insert(bytes.end(), c.begin(), c.end());
    return *this;
  }
  // The resize supplies both the NUL and the padding as zeros. An empty name takes one cell, and
  // "cpus" needs 5 bytes and takes 8. The rounding works on the whole block, which relies on each
  // append leaving it at a multiple of four.
  Structure &node(const std::string &name) {
    cell(FDT_BEGIN_NODE);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.resize((bytes.size() + 1 + 3) / 4 * 4);  // NUL, then whole cells
    return *this;
  }
  // The cells are token, length, name offset. The length is that of the value before padding: 13
  // bytes are announced as 13 and occupy 16. No NUL is added, so a value that should be terminated
  // must bring its own.
  Structure &prop(uint32_t name_offset, const std::string &value) {
    cell(FDT_PROP).cell(static_cast<uint32_t>(value.size())).cell(name_offset);
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.resize((bytes.size() + 3) / 4 * 4);
    return *this;
  }
  Bytes bytes;
};

// A whole tree around a structure block: header, an empty reservation map, the structure block and
// the strings block, in that order.
Bytes tree_of(const Structure &s, const std::string &strings) {
  // 56 bytes are the 40-byte header plus one all-zero reservation entry of 16 bytes, which ends
  // the map at once. The structure block follows at 56 and the strings directly after it. No
  // closing tokens are added: the block holds exactly what the caller wrote.
  Bytes b(56, 0);
  put_be32(b, kMagic, FDT_MAGIC);
  put_be32(b, kOffStruct, 56);
  put_be32(b, kOffStrings, static_cast<uint32_t>(56 + s.bytes.size()));
  // The reservation map starts at 40, right after the header. The next two fields are the format
  // version, 17, and the oldest version it is compatible with, 16.
  put_be32(b, 16, 40);
  put_be32(b, 20, 17);
  put_be32(b, 24, 16);
  put_be32(b, kSizeStrings, static_cast<uint32_t>(strings.size()));
  put_be32(b, kSizeStruct, static_cast<uint32_t>(s.bytes.size()));
  b.insert(b.end(), s.bytes.begin(), s.bytes.end());
  b.insert(b.end(), strings.begin(), strings.end());
  // The total is known only once both blocks have been appended, so this field is written last.
  put_be32(b, kTotalSize, static_cast<uint32_t>(b.size()));
  return b;
}

// The explicit length keeps the embedded NULs: "compatible" takes 11 bytes with its NUL and
// "model" takes 6. That puts "model" at offset 11, the value of kNameModel, and the two must be
// changed together.
const std::string kStrings("compatible\0model\0", 17);
constexpr uint32_t kNameCompatible = 0, kNameModel = 11;
// Twelve characters and the NUL. The length is given because conversion from a plain literal would
// drop the terminator that the reader insists on.
const std::string kBoard("vendor,board\0", 13);

const std::string kSimpleDts = "/dts-v1/;\n/ { compatible = \"vendor,board\"; };\n";

// Turns a null result into nullopt, so that "no compatible" and an empty string stay
// distinguishable in the tables.
std::optional<std::string> root_compatible(const Blob &blob) {
  const char *s = stub::devicetree_get_compatible(blob.data());
  if (!s) return std::nullopt;
  // The result points into the tree and ends inside it.
  const auto *p = reinterpret_cast<const uint8_t *>(s);
  EXPECT_GE(p, blob.data());
  // The search for the NUL is limited to the bytes left in the tree, so a string running past its
  // end is reported.
  EXPECT_NE(std::memchr(p, 0, static_cast<size_t>(blob.data() + blob.size() - p)), nullptr);
  return std::string(s);
}

TEST(DevicetreeReaders, RootCompatibleOfTreesMadeByDtc) {
  const struct {
    const char *what;
    std::string dts;
    // nullopt marks trees whose root gives no usable string: the property is missing, sits in a
    // child, is empty, or lacks its NUL. The reserved range makes the reservation map longer and
    // so moves the structure block, which shows that its offset is taken from the header.
    std::optional<std::string> want;
  } cases[] = {
      {"only property", kSimpleDts, "vendor,board"},
      {"after other properties",
       "/dts-v1/;\n/ { #address-cells = <2>; model = \"Board\"; compatible = \"vendor,board\"; cpus { }; };\n",
       "vendor,board"},
      {"first of two strings", "/dts-v1/;\n/ { compatible = \"vendor,board\", \"vendor,soc\"; };\n", "vendor,board"},
      {"with a reserved range", "/dts-v1/;\n/memreserve/ 0x1000 0x2000;\n/ { compatible = \"v,b\"; };\n", "v,b"},
      {"only in a child", "/dts-v1/;\n/ { model = \"m\"; soc { compatible = \"vendor,board\"; }; };\n", std::nullopt},
      {"empty value", "/dts-v1/;\n/ { compatible; };\n", std::nullopt},
      {"no final NUL", "/dts-v1/;\n/ { compatible = [76 2c 62]; };\n", std::nullopt},
      {"no properties", "/dts-v1/;\n/ { };\n", std::nullopt},
  };
  for (const auto &c : cases) {
    // A Blob rather than the vector from dtc, so that the alignment and the end of the allocation
    // are under control.
    Blob blob(dtc(c.dts));
    EXPECT_EQ(root_compatible(blob), c.want) << c.what;
  }
}

TEST(DevicetreeReaders, HandMadeAndMutatedTrees) {
  const Bytes simple = dtc(kSimpleDts);
  // dtc lays this tree out as BEGIN_NODE, "", PROP, length, name, four value cells, END_NODE, END.
  ASSERT_EQ(get_be32(simple, get_be32(simple, kOffStruct) + 8), FDT_PROP);
  // 11 cells of 4 bytes. The truncation cases below rely on this layout: the property token at 8,
  // its length at 12, its name at 16 and its value from 20 to 36. If dtc ever laid the tree out
  // differently, this stops the test before those cases mislead.
  ASSERT_EQ(get_be32(simple, kSizeStruct), 44u);
  const uint32_t off_strings = get_be32(simple, kOffStrings);
  const uint32_t off_struct = get_be32(simple, kOffStruct);

  // The block ends while tokens are still being skipped, so the reader has to notice the end
  // without meeting any other token.
  Bytes nops_only = tree_of(Structure().cell(FDT_NOP).cell(FDT_NOP).cell(FDT_NOP), "");
  const struct {
    const char *what;
    // The overflow cases wrap in 32 bits: 0xFFFFFFF0 + 0x20 comes out as 0x10, which a naive
    // bounds check would accept. A property length of 0xFFFFFFFF rounded up to whole cells would
    // become 0. In the "just past" case the length is 5 while one cell of 4 bytes is left in the
    // block.
    Bytes tree;
    // A block of 36 bytes still holds the whole 13-byte value with its padding, so it matches
    // although the closing tokens are cut off. At 32 the value would end at 33, one byte too far.
    std::optional<std::string> want;
  } cases[] = {
      // Header and block bounds.
      {"bad magic", with_field(simple, kMagic, 0xD00DFEEE), std::nullopt},
      {"strings block past totalsize", with_field(simple, kTotalSize, off_strings + get_be32(simple, kSizeStrings) - 1),
       std::nullopt},
      {"strings end overflows", with_field(with_field(simple, kOffStrings, 0xFFFFFFF0), kSizeStrings, 0x20),
       std::nullopt},
      {"structure block past the strings block", with_field(simple, kSizeStruct, off_strings - off_struct + 4),
       std::nullopt},
      {"structure end overflows", with_field(simple, kSizeStruct, 0xFFFFFFFC), std::nullopt},
      {"unaligned structure offset", with_field(simple, kOffStruct, off_struct + 2), std::nullopt},
      {"unaligned structure size", with_field(simple, kSizeStruct, 42), std::nullopt},
      // Truncated structure blocks, at the cell boundaries of the "compatible" property.
      {"block ends with the value", with_field(simple, kSizeStruct, 36), "vendor,board"},
      {"value one cell past the block", with_field(simple, kSizeStruct, 32), std::nullopt},
      {"value cell outside the block", with_field(simple, kSizeStruct, 20), std::nullopt},
      {"length at the block's end", with_field(simple, kSizeStruct, 16), std::nullopt},
      {"root name at the block's end", with_field(simple, kSizeStruct, 4), std::nullopt},
      {"empty block", with_field(simple, kSizeStruct, 0), std::nullopt},
      // Hand-made structure blocks.
      {"child before the root compatible",
       tree_of(Structure().node("").node("cpus").cell(FDT_END_NODE).prop(kNameCompatible, kBoard), kStrings),
       std::nullopt},
      {"end of the root before compatible",
       tree_of(Structure().node("").cell(FDT_END_NODE).prop(kNameCompatible, kBoard), kStrings), std::nullopt},
      {"a named first node", tree_of(Structure().node("x").prop(kNameCompatible, kBoard), kStrings), std::nullopt},
      {"NOPs are passed",
       tree_of(Structure().cell(FDT_NOP).node("").cell(FDT_NOP).prop(kNameModel, std::string("m\0", 2))
                   .prop(kNameCompatible, kBoard),
               kStrings),
       "vendor,board"},
      {"only NOPs", nops_only, std::nullopt},
      {"value without a NUL", tree_of(Structure().node("").prop(kNameCompatible, "vendor,board"), kStrings),
       std::nullopt},
      {"NUL before the end is not enough",
       tree_of(Structure().node("").prop(kNameCompatible, std::string("ab\0cd", 5)), kStrings), std::nullopt},
      {"name too near the strings end",
       tree_of(Structure().node("").prop(kNameCompatible, kBoard), std::string("compatible", 10)), std::nullopt},
      {"name offset past the strings", tree_of(Structure().node("").prop(0xFFFFFFFF, kBoard), kStrings),
       std::nullopt},
      {"huge property length is passed",
       tree_of(Structure().node("").cell(FDT_PROP).cell(0xFFFFFFFF).cell(kNameModel).cell(0), kStrings),
       std::nullopt},
      {"property length just past the block",
       tree_of(Structure().node("").cell(FDT_PROP).cell(5).cell(kNameCompatible).cell(0x61626300), kStrings),
       std::nullopt},
      {"unknown token", tree_of(Structure().node("").cell(7).prop(kNameCompatible, kBoard), kStrings), std::nullopt},
  };
  for (const auto &c : cases) {
    Blob blob(c.tree);
    EXPECT_EQ(root_compatible(blob), c.want) << c.what;
  }
  // At an address that is not a multiple of 4 nothing is read at all.
  Blob shifted(simple, 2);
  // The tree itself is the intact one, so its address is the sole reason for the null result.
  EXPECT_EQ(stub::devicetree_get_compatible(shifted.data()), nullptr);
}

TEST(DevicetreeReaders, MatchByCompatible) {
  const Bytes two = dtc("/dts-v1/;\n/ { compatible = \"vendor,board\", \"vendor,soc\"; };\n");
  const Bytes none = dtc("/dts-v1/;\n/ { model = \"m\"; };\n");
  const size_t total = get_be32(two, kTotalSize);
  // The file has no bytes after the tree, so total - 1 in the table is one byte less than the
  // header claims.
  ASSERT_EQ(total, two.size());
  // The blobs are built outside the table because its rows hold references to them.
  Blob blob(two), shifted(two, 1), without(none);
  const struct {
    const char *what;
    const Blob &tree;
    size_t size;
    const char *compatible;
    // Two kinds of failure are kept apart. EFI_NOT_FOUND means that the tree was readable but its
    // first root string differs, even if a later string would match. EFI_INVALID_PARAMETER means
    // that the buffer or tree could not be used: 39 bytes is one short of the header, and a tree
    // without a root string counts here as well.
    EFI_STATUS want;
  } cases[] = {
      {"equal", blob, total, "vendor,board", EFI_SUCCESS},
      {"larger buffer", blob, total + 100, "vendor,board", EFI_SUCCESS},
      {"second string", blob, total, "vendor,soc", EFI_NOT_FOUND},
      {"prefix", blob, total, "vendor,boar", EFI_NOT_FOUND},
      {"longer", blob, total, "vendor,board2", EFI_NOT_FOUND},
      {"empty", blob, total, "", EFI_NOT_FOUND},
      {"39 bytes", blob, 39, "vendor,board", EFI_INVALID_PARAMETER},
      {"below totalsize", blob, total - 1, "vendor,board", EFI_INVALID_PARAMETER},
      {"unaligned", shifted, total, "vendor,board", EFI_INVALID_PARAMETER},
      {"no root compatible", without, without.size(), "vendor,board", EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stub::devicetree_match_by_compatible(c.tree.data(), c.size, c.compatible), c.want) << c.what;
}

// Installation against the fake firmware.
class DevicetreeInstall : public testing::Test {
 protected:
  // Null when no device tree is in the configuration table, which is how the tests recognise a
  // removal.
  void *installed() const { return fw.configuration_tables.find(EFI_DTB_TABLE_GUID); }
  // Copies out of the memory at that address, so the pages must still be allocated; call it before
  // the restore.
  Bytes at(EFI_PHYSICAL_ADDRESS address, size_t n) const {
    const auto *p = reinterpret_cast<const uint8_t *>(address);
    return Bytes(p, p + n);
  }
  // Every call works on the fixture's one state, so a second install builds on what the first left
  // there.
  EFI_STATUS install(const Bytes &tree) { return stub::devicetree_install_from_memory(&state, tree.data(), tree.size()); }

  fake::Firmware fw;
  stub::devicetree_state state{};
  const Bytes tree = dtc(kSimpleDts);
};

TEST_F(DevicetreeInstall, WithoutFixupProtocolTheCopyIsInstalledAndRestoreRemovesIt) {
  Bytes big = tree;
  // The extra bytes lie beyond the size in the tree's own header. Comparing all 4097 bytes below
  // shows that the given length is copied, not the header's, and that it takes 2 pages.
  big.resize(4096 + 1, 0xA5);  // one byte over a page
  ASSERT_EQ(install(big), EFI_SUCCESS);
  ASSERT_EQ(fw.pages.requests.size(), 1u);
  EXPECT_EQ(fw.pages.requests[0].type, AllocateAnyPages);
  EXPECT_EQ(fw.pages.requests[0].memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.pages.requests[0].pages, 2u);
  EXPECT_EQ(state.n_pages, 2u);
  // Null records that there was no table before, and this is why the restore removes the entry and
  // does not put one back.
  EXPECT_EQ(state.previous_table, nullptr);
  EXPECT_EQ(installed(), reinterpret_cast<void *>(state.address));
  EXPECT_EQ(at(state.address, big.size()), big);

  stub::devicetree_restore(&state);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(DevicetreeInstall, RestorePutsTheFirmwareTreeBack) {
  // Only the address matters: the test checks that this pointer is remembered and put back.
  uint32_t firmware_tree[16] = {};
  fw.configuration_tables.install(&EFI_DTB_TABLE_GUID, firmware_tree);
  fw.publish_configuration_tables();
  ASSERT_EQ(install(tree), EFI_SUCCESS);
  EXPECT_EQ(state.previous_table, firmware_tree);
  EXPECT_NE(installed(), firmware_tree);
  stub::devicetree_restore(&state);
  EXPECT_EQ(installed(), firmware_tree);
  EXPECT_EQ(fw.memory_problems(), "");
  // Nothing installed: nothing to undo.
  stub::devicetree_state empty{};
  // The number of calls is compared because a needless reinstall of the same table would leave the
  // same end state.
  const size_t calls = fw.configuration_tables.calls.size();
  stub::devicetree_restore(&empty);
  EXPECT_EQ(fw.configuration_tables.calls.size(), calls);
}

TEST_F(DevicetreeInstall, FixupRunsInPlaceBeforeTheTreeIsInstalled) {
  fake::DtFixup dt;
  dt.install(fw.protocols);
  // Byte 40 is the first one after the header. Changing it leaves a mark that can be looked for in
  // the installed tree.
  dt.fixup = [](uint8_t *fdt, UINTN) { fdt[40] = 0x5A; };  // inside the reservation map
  ASSERT_EQ(install(tree), EFI_SUCCESS);
  ASSERT_EQ(dt.calls.size(), 1u);
  EXPECT_EQ(dt.calls[0].fdt, reinterpret_cast<void *>(state.address));
  // The protocol is told the size of the whole allocation, one page, not the length of the tree,
  // which gives it room to grow the tree.
  EXPECT_EQ(dt.calls[0].buffer_size, 4096u);
  EXPECT_EQ(dt.calls[0].flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
  // The recorded head still equals the unmodified tree, so the copy was complete when the protocol
  // was called.
  EXPECT_EQ(Bytes(dt.calls[0].head.begin(), dt.calls[0].head.begin() + tree.size()), tree);
  EXPECT_EQ(installed(), reinterpret_cast<void *>(state.address));
  // The mark is in the installed memory, so the tree was changed in place and not in some other
  // copy.
  EXPECT_EQ(at(state.address, 41)[40], 0x5A);
  stub::devicetree_restore(&state);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(DevicetreeFixup, BufferTooSmallMovesTheTreeOnceThenFails) {
  const Bytes tree = dtc(kSimpleDts);
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "twice" : "once");
    fake::Firmware fw;
    fake::DtFixup dt;
    dt.install(fw.protocols);
    // The protocol asks for 8292 bytes, which rounds up to 3 pages.
    dt.answers.push_back({EFI_BUFFER_TOO_SMALL, 2 * 4096 + 100});
    // The second answer asks for still more. It must end the attempt, or a firmware that keeps
    // asking could hold the loop forever.
    if (twice) dt.answers.push_back({EFI_BUFFER_TOO_SMALL, 4 * 4096});
    stub::devicetree_state state{};

    EXPECT_EQ(stub::devicetree_install_from_memory(&state, tree.data(), tree.size()),
              twice ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
    ASSERT_EQ(fw.pages.requests.size(), 2u);  // one retry only
    EXPECT_EQ(fw.pages.requests[1].pages, 3u);
    EXPECT_EQ(fw.pages.requests[1].memory_type, EfiACPIReclaimMemory);
    const EFI_PHYSICAL_ADDRESS first = fw.pages.requests[0].result, second = fw.pages.requests[1].result;
    // The first page is given back during the move. From then on the state has to name the second
    // block, or the restore would free the wrong one.
    ASSERT_EQ(fw.pages.frees.size(), 1u);
    EXPECT_EQ(fw.pages.frees[0].address, first);
    EXPECT_EQ(fw.pages.frees[0].pages, 1u);
    ASSERT_EQ(dt.calls.size(), 2u);
    EXPECT_EQ(dt.calls[1].fdt, reinterpret_cast<void *>(second));
    EXPECT_EQ(dt.calls[1].buffer_size, 3u * 4096);
    EXPECT_EQ(dt.calls[1].flags, 3u);
    // The retry starts from the same original bytes as the first attempt.
    EXPECT_EQ(Bytes(dt.calls[1].head.begin(), dt.calls[1].head.begin() + tree.size()), tree);
    EXPECT_EQ(state.address, second);
    EXPECT_EQ(state.n_pages, 3u);
    // After the second refusal the state holds the new pages, but no table points at them.
    EXPECT_EQ(fw.configuration_tables.find(EFI_DTB_TABLE_GUID), twice ? nullptr : reinterpret_cast<void *>(second));

    // Either way the restore frees the pages the state names.
    stub::devicetree_restore(&state);
    EXPECT_EQ(fw.configuration_tables.find(EFI_DTB_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST_F(DevicetreeInstall, FailuresAfterTheAllocationLeaveThePreviousTableAndFreeOnRestore) {
  uint32_t firmware_tree[16] = {};
  fw.configuration_tables.install(&EFI_DTB_TABLE_GUID, firmware_tree);
  fw.publish_configuration_tables();
  const struct {
    const char *what;
    std::vector<fake::DtFixupAnswer> answers;
    // Counted from 1: the first request is for the copy, the second for the larger buffer after
    // EFI_BUFFER_TOO_SMALL.
    size_t fail_allocation;  // the page request that fails, 0 for none
    EFI_STATUS want;
  } cases[] = {
      {"fix-up fails", {{EFI_DEVICE_ERROR, 4096}}, 0, EFI_DEVICE_ERROR},
      {"retry allocation fails", {{EFI_BUFFER_TOO_SMALL, 8192}}, 2, EFI_OUT_OF_RESOURCES},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::DtFixup dt;
    // The handle is kept because all cases share one firmware. The protocol has to be uninstalled
    // before dt goes out of scope, and before the next case installs its own.
    EFI_HANDLE h = dt.install(fw.protocols);
    dt.answers.assign(c.answers.begin(), c.answers.end());
    size_t requests = 0;
    // The counter is raised before the comparison, so it never equals 0 and the first case has no
    // failing request. The lambda refers to locals of this round, which is why stop_failing is
    // called before they go away.
    fw.pages.fail_when([&](const fake::PageRequest &) { return ++requests == c.fail_allocation; });
    stub::devicetree_state state{};
    EXPECT_EQ(stub::devicetree_install_from_memory(&state, tree.data(), tree.size()), c.want);
    fw.pages.stop_failing();
    EXPECT_EQ(installed(), firmware_tree);
    EXPECT_EQ(state.previous_table, firmware_tree);
    // The original single page is still held in both cases. When the larger buffer cannot be had,
    // the old one has not been released yet, and the restore frees it.
    EXPECT_EQ(state.n_pages, 1u);
    EXPECT_EQ(fw.pages.live_count(), 1u);
    stub::devicetree_restore(&state);
    EXPECT_EQ(installed(), firmware_tree);
    EXPECT_EQ(fw.pages.live_count(), 0u);
    fw.protocols.uninstall(h, EFI_DT_FIXUP_PROTOCOL_GUID);
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(DevicetreeInstall, FailedAllocationKeepsTheStateOfTheInstalledTree) {
  ASSERT_EQ(install(tree), EFI_SUCCESS);
  // A copy, since the failed install below gets the same state object.
  const stub::devicetree_state before = state;
  void *const embedded = installed();

  fw.pages.fail_next(1);
  // The failing request is the very first one of this install, so there is nothing new for the
  // state to record. Had it been changed before the allocation succeeded, the installed tree could
  // no longer be undone.
  EXPECT_EQ(install(dtc("/dts-v1/;\n/ { compatible = \"vendor,other\"; };\n")), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state.address, before.address);
  EXPECT_EQ(state.n_pages, before.n_pages);
  EXPECT_EQ(state.previous_table, nullptr);  // not the embedded tree, which is still installed
  EXPECT_EQ(installed(), embedded);

  // The restore undoes the installed tree: never a table naming freed pages.
  stub::devicetree_restore(&state);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(DevicetreeInstall, OnlyTheLastInstallationIsUndone) {
  ASSERT_EQ(install(tree), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS embedded = state.address;
  // The state has room for one installation, so this overwrites the embedded tree's address and
  // keeps it as the previous table.
  ASSERT_EQ(install(dtc("/dts-v1/;\n/ { compatible = \"vendor,addon\"; };\n")), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS addon = state.address;
  EXPECT_EQ(state.previous_table, reinterpret_cast<void *>(embedded));
  EXPECT_EQ(installed(), reinterpret_cast<void *>(addon));
  stub::devicetree_restore(&state);
  EXPECT_EQ(installed(), reinterpret_cast<void *>(embedded));
  // The embedded tree's pages stay allocated because the table points at them again. For the same
  // reason this test does not end with a check for leftover memory.
  EXPECT_NE(fw.pages.block(embedded), nullptr);
  EXPECT_EQ(fw.pages.block(addon), nullptr);
}

// The halt is an exception here, so f must not return normally. The expression is compared as text
// and has to match the asserted source exactly.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at "), std::string::npos) << fw.console_utf8();
}

TEST(DevicetreeAssertions, NullArguments) {
  const Bytes tree = dtc(kSimpleDts);
  stub::devicetree_state state{};
  int flag = -1;
  const struct {
    const char *expr;
    // std::function lets lambdas of different types share one table. They refer to tree, state and
    // flag above, which therefore have to outlive the loop.
    std::function<void()> call;
  } cases[] = {
      {"state", [&] { (void)stub::devicetree_install_from_memory(nullptr, tree.data(), 4); }},
      {"dtb_buffer && dtb_length > 0", [&] { (void)stub::devicetree_install_from_memory(&state, tree.data(), 0); }},
      {"loaded_image", [&] { stub::install_embedded_devicetree(nullptr, nullptr, &state); }},
      {"addons || n_addons == 0", [&] { stub::install_addon_devicetrees(&state, nullptr, 1, &flag); }},
      {"dtb", [&] { (void)stub::devicetree_get_compatible(nullptr); }},
  };
  for (const auto &c : cases) {
    // Created just before the call, so that the console holds this case's message and no other.
    fake::Firmware fw;
    expect_assertion(fw, c.expr, c.call);
  }
}

// The embedded step: ".dtbauto" wins over ".dtb".
TEST(DevicetreeEmbedded, DtbautoThenDtbThenNothing) {
  // Different strings, so that reading the installed tree back tells which section it came from.
  const Bytes dtb = dtc(kSimpleDts), dtbauto = dtc("/dts-v1/;\n/ { compatible = \"vendor,auto\"; };\n");
  // A minimal image in memory: each section is addressed by its offset from ImageBase, .dtb at
  // 0x1000 and .dtbauto at 0x2000. Both trees are present in every case; the section table alone
  // decides which are seen.
  Bytes image(0x3000, 0);
  std::memcpy(image.data() + 0x1000, dtb.data(), dtb.size());
  std::memcpy(image.data() + 0x2000, dtbauto.data(), dtbauto.size());
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.ImageBase = image.data();
  const struct {
    bool with_dtb, with_dtbauto;
    const char *want;
  } cases[] = {{true, true, "vendor,auto"}, {true, false, "vendor,board"}, {false, true, "vendor,auto"},
               {false, false, nullptr}};
  for (const auto &c : cases) {
    fake::Firmware fw;
    stub::section_vector sections[stub::_SECTION_MAX] = {};
    // The size comes first, then the offset from the image base. Entries left at zero stand for
    // sections the image does not have.
    if (c.with_dtb) sections[stub::SECTION_DTB] = {dtb.size(), 0x1000, 0, 0};
    if (c.with_dtbauto) sections[stub::SECTION_DTBAUTO] = {dtbauto.size(), 0x2000, 0, 0};
    stub::devicetree_state state{};
    stub::install_embedded_devicetree(&loaded_image, sections, &state);
    void *table = fw.configuration_tables.find(EFI_DTB_TABLE_GUID);
    if (!c.want) {
      EXPECT_EQ(table, nullptr);
      // Without a section not even an allocation is attempted.
      EXPECT_EQ(fw.pages.requests.size(), 0u);
      continue;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(stub::devicetree_get_compatible(table), c.want);
    stub::devicetree_restore(&state);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(DevicetreeEmbedded, AFailureIsLoggedAndIgnored) {
  fake::Firmware fw;
  const Bytes dtb = dtc(kSimpleDts);
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  // The tree doubles as the whole image, which is why its section starts at offset 0.
  loaded_image.ImageBase = const_cast<uint8_t *>(dtb.data());
  stub::section_vector sections[stub::_SECTION_MAX] = {};
  sections[stub::SECTION_DTB] = {dtb.size(), 0, 0, 0};
  stub::devicetree_state state{};
  fw.pages.fail_next(1);
  stub::install_embedded_devicetree(&loaded_image, sections, &state);
  EXPECT_NE(fw.console_utf8().find("Error loading embedded devicetree, ignoring: Out of resources"), std::string::npos)
      << fw.console_utf8();
  // The state stays empty, so a later restore has nothing to undo.
  EXPECT_EQ(state.n_pages, 0u);
}

// The addon step.
class DevicetreeAddons : public testing::Test {
 protected:
  // The record points into the blob and does not copy it, so pass the fixture's trees, which live
  // as long as the test.
  stub::named_addon addon(const char16_t *name, const Bytes &blob) {
    return {const_cast<CHAR16 *>(name), const_cast<uint8_t *>(blob.data()), blob.size()};
  }
  fake::Firmware fw;
  stub::devicetree_state state{};
  const Bytes a = dtc("/dts-v1/;\n/ { compatible = \"vendor,a\"; };\n");
  const Bytes b = dtc("/dts-v1/;\n/ { compatible = \"vendor,b\"; };\n");
  const Bytes c = dtc("/dts-v1/;\n/ { compatible = \"vendor,c\"; };\n");
};

TEST_F(DevicetreeAddons, EachIsInstalledThenMeasuredAndTheLastWins) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  const stub::named_addon addons[] = {addon(u"a.addon.efi", a), addon(u"b.addon.efi", b)};
  int flag = -1;
  stub::install_addon_devicetrees(&state, addons, 2, &flag);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(tpm.events.size(), 2u);
  // The measured data is the complete tree as it was handed in, and the events follow the order of
  // the array.
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(tpm.events[i].index(), 12u);
    EXPECT_EQ(tpm.events[i].tag_id(), 0x6C46F751u);
    EXPECT_EQ(tpm.events[i].data, i == 0 ? a : b);
  }
  EXPECT_EQ(tpm.events[0].description16(), u"a.addon.efi");
  EXPECT_EQ(tpm.events[1].description16(), u"b.addon.efi");
  // Each install replaces the table of the one before, so the last addon's tree is what remains.
  EXPECT_STREQ(stub::devicetree_get_compatible(fw.configuration_tables.find(EFI_DTB_TABLE_GUID)), "vendor,b");
  stub::devicetree_restore(&state);
}

TEST_F(DevicetreeAddons, OneThatFailsToInstallIsNotMeasured) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  const stub::named_addon addons[] = {addon(u"a.addon.efi", a), addon(u"b.addon.efi", b)};
  // Hits the allocation for a. The one for b comes later and succeeds, which shows that a failed
  // install does not end the walk, unlike a failed measurement.
  fw.pages.fail_next(1);
  int flag = -1;
  stub::install_addon_devicetrees(&state, addons, 2, &flag);
  EXPECT_NE(fw.console_utf8().find("Error loading addon devicetree, ignoring: Out of resources"), std::string::npos)
      << fw.console_utf8();
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].description16(), u"b.addon.efi");
  // An addon that was skipped does not spoil the flag: b, the one that took effect, was measured.
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(stub::devicetree_get_compatible(fw.configuration_tables.find(EFI_DTB_TABLE_GUID)), "vendor,b");
  stub::devicetree_restore(&state);
}

TEST_F(DevicetreeAddons, AFailedMeasurementStopsAndCountsAsUnmeasured) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  tpm.extend_status = EFI_DEVICE_ERROR;
  const stub::named_addon addons[] = {addon(u"a.addon.efi", a), addon(u"b.addon.efi", b)};
  // Started from both -1 and 1, so that a failed measurement is seen to overwrite an earlier
  // success. The second round installs a again over the first.
  for (int start : {-1, 1}) {
    int flag = start;
    stub::install_addon_devicetrees(&state, addons, 2, &flag);
    // a stays installed although it was not measured; b is neither installed nor measured.
    EXPECT_EQ(flag, 0);
    EXPECT_STREQ(stub::devicetree_get_compatible(fw.configuration_tables.find(EFI_DTB_TABLE_GUID)), "vendor,a");
  }
  // One event from each round. The fake records failed attempts as well, so b was not tried in
  // either.
  EXPECT_EQ(tpm.events.size(), 2u);
  EXPECT_NE(fw.console_utf8().find("Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error"),
            std::string::npos)
      << fw.console_utf8();
  // b's name appears nowhere on the console, so it left no message of any kind.
  EXPECT_EQ(fw.console_utf8().find("b.addon.efi"), std::string::npos);
}

TEST_F(DevicetreeAddons, WithoutATpmTheyAreInstalledUnmeasured) {
  // Three addons show that a missing TPM does not stop the walk: c, the last one, ends up
  // installed.
  const stub::named_addon addons[] = {addon(u"a.addon.efi", a), addon(u"b.addon.efi", b), addon(u"c.addon.efi", c)};
  int flag = 1;
  stub::install_addon_devicetrees(&state, addons, 3, &flag);
  // The flag came in as 1, so installing without a measurement clears it.
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(stub::devicetree_get_compatible(fw.configuration_tables.find(EFI_DTB_TABLE_GUID)), "vendor,c");
  // None at all changes nothing.
  stub::install_addon_devicetrees(&state, nullptr, 0, &flag);
  // A null array is accepted with a count of 0; with a count of 1 it trips the assertion tested
  // above.
  EXPECT_EQ(flag, 0);
}

}  // namespace
