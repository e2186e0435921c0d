// The payload build over hand-made kernels: the relocation table byte by byte, the kernels and
// relocations it must refuse, and a round trip through libzstd.
#include <gtest/gtest.h>

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot-protocol/kernel-payload.h"
#include "elf-builder.h"
#include "elf-file.h"
#include "payload-info.h"
#include "payload.h"
#include "relocation-table.h"

namespace {

using test_elf::ElfBuilder;
using test_elf::kData;
using test_elf::kDebug;
using test_elf::kText;
using test_elf::kVirtualBase;

// Virtual address 0xFFFFFFFF81200000, the start of the data segment.
constexpr uint64_t kDataBase = kVirtualBase + test_elf::kDataDistance;

// A kernel with one reference of every kind the table must (or must not) hold.
struct Kernel {
  ElfBuilder elf;
  uint32_t text_fn, data_obj, absolute, undefined, data_section;

  // The data places go in as 0x10 and then 0x00, and the text places as 0x30 and then 0x20, so the
  // table comes out ascending only if the collector sorts it.
  Kernel() {
    text_fn = elf.add_symbol("text_fn", kText, kVirtualBase + 0x10, STT_FUNC);
    data_obj = elf.add_symbol("data_obj", kData, kDataBase + 8);
    absolute = elf.add_symbol("abs_sym", SHN_ABS, 0x1234);
    undefined = elf.add_symbol("weak_undef", SHN_UNDEF, 0);
    data_section = elf.add_symbol("", kData, kDataBase, STT_SECTION);
    elf.add_relocation(kData, kDataBase + 0x10, R_X86_64_64, text_fn);
    // Refers to the section symbol plus an addend, the form with no symbol name; the place still
    // needs the fix-up, as the section moves with the kernel.
    elf.add_relocation(kData, kDataBase + 0x00, R_X86_64_64, data_section, 0x20);
    elf.add_relocation(kText, kVirtualBase + 0x30, R_X86_64_32, text_fn);
    elf.add_relocation(kText, kVirtualBase + 0x20, R_X86_64_32S, data_obj);
    // Place and target move together, so the distance between them stays the same and needs no
    // fix-up. The same goes for the PLT32 call below.
    elf.add_relocation(kText, kVirtualBase + 0x40, R_X86_64_PC32, data_obj, -4);
    elf.add_relocation(kText, kVirtualBase + 0x44, R_X86_64_PLT32, text_fn, -4);
    // An absolute symbol keeps its value when the kernel moves, so adding the delta here would
    // spoil it.
    elf.add_relocation(kData, kDataBase + 0x18, R_X86_64_64, absolute);
    // An undefined weak symbol has the value 0, which code tests for, so it must stay 0 after a
    // move.
    elf.add_relocation(kText, kVirtualBase + 0x50, R_X86_64_32S, undefined);
    elf.add_relocation(kText, kVirtualBase + 0x58, R_X86_64_NONE, 0);
    // The debug section is not loaded, so this place has no address in the running kernel.
    elf.add_relocation(kDebug, 0x4, R_X86_64_64, text_fn);
  }
};

// Hands on a parse error as its own result, so the callers check just one result for both steps.
uki::Result<payload::RelocationTable> table_of(const std::vector<uint8_t> &bytes) {
  auto file = elf::File::parse(bytes);
  if (!file) return file.error();
  return payload::collect_relocations(*file);
}

// Views the encoded table as 32-bit words in the host's byte order; a rest of fewer than 4 bytes
// would be dropped.
std::vector<uint32_t> words_of(const std::vector<uint8_t> &bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Of the ten relocations, four belong in the table. Each entry is the low 32 bits of the place's
// virtual address, so 0xFFFFFFFF81200010 is stored as 0x81200010. A 0 can end a run because places
// in the kernel start at 0x81000000.
TEST(RelocationTable, HoldsExactlyTheAbsoluteReferencesToMovingSymbols) {
  Kernel k;
  auto table = table_of(k.elf.build());
  ASSERT_TRUE(table.ok()) << table.error().message;
  // Read from the end: the 32-bit run, its 0, the 64-bit run, its 0. Each run ascending.
  EXPECT_EQ(words_of(payload::encode_relocation_table(*table)),
            (std::vector<uint32_t>{0, 0x81200000, 0x81200010, 0, 0x81000020, 0x81000030}));
}

// Both runs keep their ending 0 when they are empty; without it a reader going back from the end
// would take ELF bytes for entries.
TEST(RelocationTable, EmptyTableIsTwoZeroWords) {
  ElfBuilder elf;
  auto table = table_of(elf.build());
  ASSERT_TRUE(table.ok()) << table.error().message;
  EXPECT_EQ(words_of(payload::encode_relocation_table(*table)), (std::vector<uint32_t>{0, 0}));
}

// One way to spoil the kernel before it is built, and the texts that must all appear in the error.
struct Refusal {
  const char *name;
  std::function<void(Kernel &)> spoil;
  std::vector<std::string> message_parts;
};

// Every case starts from a kernel that builds and breaks one rule, keeping the related fields
// consistent so that the intended check is the one that answers. The overlap case, for example,
// puts a 4-byte place at 0x14, inside the 8-byte place at 0x10.
TEST(PayloadBuild, RefusesWhatTheUnpackerCannotHandle) {
  const Refusal cases[] = {
      {"GOT reference", [](Kernel &k) { k.elf.add_relocation(kText, kVirtualBase + 0x60, R_X86_64_REX_GOTPCRELX, k.text_fn, -4); },
       {"cannot express R_X86_64_REX_GOTPCRELX against symbol 'text_fn'", "in section '.text'"}},
      {"16-bit absolute", [](Kernel &k) { k.elf.add_relocation(kData, kDataBase + 0x40, R_X86_64_16, k.data_obj); },
       {"R_X86_64_16 against symbol 'data_obj'", "section '.data'"}},
      {"dynamic relocation", [](Kernel &k) { k.elf.add_relocation(kData, kDataBase + 0x40, R_X86_64_RELATIVE, 0); },
       {"R_X86_64_RELATIVE against no symbol"}},
      {"TLS", [](Kernel &k) { k.elf.add_relocation(kText, kVirtualBase + 0x60, R_X86_64_TPOFF32, k.data_obj); },
       {"R_X86_64_TPOFF32"}},
      {"distance to an absolute symbol", [](Kernel &k) { k.elf.add_relocation(kText, kVirtualBase + 0x60, R_X86_64_PC32, k.absolute); },
       {"R_X86_64_PC32 against symbol 'abs_sym'", "does not move"}},
      {"place below the kernel", [](Kernel &k) { k.elf.add_relocation(kText, kVirtualBase - 8, R_X86_64_64, k.text_fn); },
       {"outside the relocation window"}},
      {"place past the window", [](Kernel &k) {
         // One byte past the limit, to test the upper edge of the window.
         k.elf.add_relocation(kText, kVirtualBase + boot_protocol::kRelocLimit + 1, R_X86_64_32S, k.text_fn);
       }, {"outside the relocation window"}},
      {"overlapping fix-ups", [](Kernel &k) { k.elf.add_relocation(kData, kDataBase + 0x14, R_X86_64_32S, k.text_fn); },
       {"overlap"}},
      {"segment not 2 MiB aligned", [](Kernel &k) { k.elf.segments[1].p_align = 0x1000; }, {"not a multiple of 2 MiB"}},
      {"segment below 16 MiB", [](Kernel &k) {
         // 0xE00000 is 14 MiB, still a multiple of 2 MiB, and the virtual address changes to
         // match, so only the lower bound is broken.
         k.elf.segments[1].p_paddr = 0xE00000;
         k.elf.segments[1].p_vaddr = 0xFFFFFFFF80E00000;
       }, {"below 16 MiB"}},
      {"virtual not physical in the kernel map", [](Kernel &k) { k.elf.segments[1].p_vaddr += 0x200000; },
       {"not its physical address in the kernel map"}},
      {"segment outside the file", [](Kernel &k) { k.elf.segments[1].p_filesz = k.elf.segments[1].p_memsz = 0x100000; },
       {"outside the file"}},
      {"entry point in data", [](Kernel &k) { k.elf.entry = test_elf::kPhysicalBase + test_elf::kDataDistance; },
       {"entry point 0x1200000"}},
      {"entry point virtual", [](Kernel &k) { k.elf.entry = kVirtualBase; }, {"not a physical address"}},
      {"writable text", [](Kernel &k) { k.elf.segments[0].p_flags |= PF_W; }, {"writable load segment 0", "read-only"}},
      {"no executable segment", [](Kernel &k) { k.elf.segments[0].p_flags = PF_R; }, {"no executable load segment"}},
      {"move overwrites a later segment", [](Kernel &k) {
         // Text moves to offset 0x2000, where the data segment's bytes still wait to be moved.
         k.elf.segments[0].p_paddr += 0x2000;
         k.elf.segments[0].p_vaddr += 0x2000;
         // The entry point moves along with the text, as it would otherwise fall outside the
         // executable segment and be refused for that.
         k.elf.entry += 0x2000;
       }, {"would overwrite load segment 1"}},
      {"move overwrites the relocation table", [](Kernel &k) {
         // The table starts at the file's size rounded up to 4. An unspoiled kernel gives the
         // right size, because changing segment addresses does not change the file's length.
         uint64_t table_start = (Kernel().elf.build().size() + 3) & ~uint64_t{3};
         // The segment's 0x1000 file bytes are to land 0x800 before the table, so their second
         // half would cover its start.
         k.elf.segments[1].p_paddr = test_elf::kPhysicalBase + table_start - 0x800;
         k.elf.segments[1].p_vaddr = k.elf.segments[1].p_paddr + boot_protocol::kKernelMapBase;
       }, {"would overwrite the relocation table"}},
      {"shared object", [](Kernel &k) { k.elf.type = ET_DYN; }, {"not an ELF executable"}},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    c.spoil(k);
    auto result = payload::build_payload(k.elf.build(), 1);
    // The error can be read only after a failed build, so the test stops here if a spoiled kernel
    // is accepted.
    ASSERT_FALSE(result.ok());
    for (const std::string &part : c.message_parts) EXPECT_NE(result.error().message.find(part), std::string::npos) << result.error().message;
  }
}

TEST(PayloadBuild, RefusesAFileThatIsNotElf) {
  // Five bytes are shorter than an ELF header, so the check must also hold back from reading past
  // the end.
  std::vector<uint8_t> junk = {'h', 'e', 'l', 'l', 'o'};
  auto result = payload::build_payload(junk, 1);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("not an ELF file"), std::string::npos);
}

// The payload is one zstd frame followed by the unpacked size as 4 bytes. The frame holds the ELF
// file, zeros up to a multiple of 4 and the relocation table, and each part is compared here.
TEST(PayloadBuild, RoundTripGivesTheElfFileThenTheTable) {
  Kernel k;
  std::vector<uint8_t> elf_file = k.elf.build();
  auto built = payload::build_payload(elf_file, 3);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const std::vector<uint8_t> &bytes = built->bytes;
  const payload::PayloadInfo &info = built->info;

  ASSERT_EQ(info.payload_size, bytes.size());
  uint32_t trailer;
  std::memcpy(&trailer, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(trailer, info.unpacked_size);
  size_t frame_size = bytes.size() - 4;
  // The library finds the end of the first frame by itself; that it ends 4 bytes before the
  // payload does shows that nothing else lies before the trailer.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), frame_size);

  std::vector<uint8_t> data(info.unpacked_size);
  // Returns the number of bytes written, or an error code that cannot equal this size, so one
  // comparison covers both.
  ASSERT_EQ(ZSTD_decompress(data.data(), data.size(), bytes.data(), frame_size), data.size());
  size_t table_start = (elf_file.size() + 3) & ~size_t{3};
  std::vector<uint8_t> expected = elf_file;
  expected.resize(table_start, 0);
  auto table = table_of(elf_file);
  ASSERT_TRUE(table.ok());
  std::vector<uint8_t> encoded = payload::encode_relocation_table(*table);
  expected.insert(expected.end(), encoded.begin(), encoded.end());
  EXPECT_EQ(data, expected);

  // Memory runs from the start of the text to the end of the data segment with its zero-filled
  // part: 0x200000 + 3 x 0x1000 = 0x203000.
  EXPECT_EQ(info.kernel_memory_size, test_elf::kDataDistance + 3 * ElfBuilder::kSectionSize);
  EXPECT_EQ(info.kernel_text_bytes, ElfBuilder::kSectionSize);
  // The output buffer: the decompressed data and the kernel's memory both start at its start.
  EXPECT_EQ(info.init_size % 0x200000, 0u);
  EXPECT_GE(info.init_size, info.unpacked_size);
  EXPECT_GE(info.init_size, info.kernel_memory_size);
  // With the checks above, this makes init_size the smallest multiple of 2 MiB that holds both:
  // 0x203000 needs 0x400000, as 0x200000 would be too small.
  EXPECT_LT(info.init_size - 0x200000, std::max<uint64_t>(info.unpacked_size, info.kernel_memory_size));

  // The frame carries a content checksum: a flipped checksum byte fails decompression.
  std::vector<uint8_t> spoiled(bytes.begin(), bytes.begin() + frame_size);
  // The checksum is the last field of the frame, so the compressed blocks stay readable and the
  // failure can come only from comparing it.
  spoiled.back() ^= 0x01;
  size_t result = ZSTD_decompress(data.data(), data.size(), spoiled.data(), spoiled.size());
  ASSERT_TRUE(ZSTD_isError(result));
  EXPECT_EQ(ZSTD_getErrorCode(result), ZSTD_error_checksum_wrong);
}

TEST(PayloadInfo, RoundTrips) {
  // The five values all differ, so two fields swapped in writing or reading would show.
  payload::PayloadInfo info{7052, 4204768, 0x203000, 0x1000, 0x425000};
  auto parsed = payload::parse_payload_info(payload::format_payload_info(info));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->payload_size, info.payload_size);
  EXPECT_EQ(parsed->unpacked_size, info.unpacked_size);
  EXPECT_EQ(parsed->kernel_memory_size, info.kernel_memory_size);
  EXPECT_EQ(parsed->kernel_text_bytes, info.kernel_text_bytes);
  EXPECT_EQ(parsed->init_size, info.init_size);
}

TEST(PayloadInfo, RefusesBadFiles) {
  // The other three sizes are well-formed, in hexadecimal and decimal, so each refusal below comes
  // from the lines put before them.
  const std::string good_rest = "kernel_memory_size=0x2000\nkernel_text_bytes=4096\ninit_size=65536\n";
  struct Case {
    std::string text, message_part;
  };
  // 0x100000000 is one more than the largest 32-bit value and must be refused, not cut down to 0.
  // A missing, repeated or unknown name is an error as well, so a misspelt size cannot go
  // unnoticed.
  const Case cases[] = {
      // 0 would tell the unpacker that no length is given.
      {"payload_size=10\nunpacked_size=0\n" + good_rest, "unpacked_size of 0"},
      {"payload_size=10\n" + good_rest, "lacks 'unpacked_size'"},
      {"payload_size=10\npayload_size=11\nunpacked_size=5\n" + good_rest, "given twice"},
      {"payload_size=10\nunpacked_size=5\nextra=1\n" + good_rest, "unknown size 'extra'"},
      {"payload_size=ten\nunpacked_size=5\n" + good_rest, "not a number"},
      {"payload_size=-1\nunpacked_size=5\n" + good_rest, "not a number"},
      {"payload_size=0x100000000\nunpacked_size=5\n" + good_rest, "does not fit in 32 bits"},
      {"payload_size\nunpacked_size=5\n" + good_rest, "expected name=value"},
  };
  for (const Case &c : cases) {
    auto parsed = payload::parse_payload_info(c.text);
    // The cases have no names, so the input text itself tells which one was accepted.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
