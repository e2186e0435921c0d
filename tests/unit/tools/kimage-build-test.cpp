// The image build's fill and layout check over a synthetic link: the flat file as the linker
// script lays it out, with a real payload inside. The filled image must pass; each broken rule must
// be reported; the relocation check must find absolute references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot-protocol/kernel-payload.h"
#include "build-fields.h"
#include "elf-builder.h"
#include "fill.h"
#include "io/hex.h"
#include "image/image-records.h"
#include "kept-globals.h"
#include "layout-check.h"
#include "payload.h"
#include "relocation-check.h"
#include "version-banner.h"

namespace {

using kimage_build::ImageSymbols;

// Rounds up by masking off the low bits, so "to" must be a power of two: align(0x5211, 16) is
// 0x5220, and a value already aligned stays as it is.
uint64_t align(uint64_t value, uint64_t to) { return (value + to - 1) & ~(to - 1); }

constexpr int64_t kBuildTime = 1767225600;  // 2026-01-01 00:00:00 UTC

// Stands in for the linker's output: a real payload, the addresses of the link's symbols and the
// flat file they describe. Symbol values count from the start of the flat file, so each one below
// data_end is also an index into flat. The tests change symbols or flat and then run the build
// steps on them.
struct SyntheticLink {
  payload::Payload payload;
  ImageSymbols symbols{};
  std::vector<uint8_t> flat;

  SyntheticLink() {
    test_elf::ElfBuilder kernel;
    auto built = payload::build_payload(kernel.build(), 1);
    EXPECT_TRUE(built.ok());
    payload = std::move(*built);

    // Addresses are assigned in rising order, most of them derived from the one before, because
    // the payload's size depends on the compressor and everything after it shifts with that size.
    ImageSymbols &s = symbols;
    s.head = s.startup_entry32 = 0x5000;
    s.startup_entry64 = 0x5200;
    s.payload = 0x5210;
    s.payload_end = s.payload + payload.bytes.size();
    s.efi_image_entry = align(s.payload_end, 16);
    s.mixed_pe_entry32 = s.efi_image_entry + 0x10;
    s.efi_handover_entry32 = s.efi_image_entry + 0x20;
    // The 64-bit hand-over entry lies 0x200 above the 32-bit one. The boot header stores only the
    // 32-bit offset, so this distance is a rule of the layout and not a free choice.
    s.efi_handover_entry64 = s.efi_handover_entry32 + 0x200;
    s.kernel_info = s.efi_handover_entry64 + 0x10;
    // Four build values follow one another: two of 8 bytes, then two of 4. They stay zero in the
    // flat file until fill_image writes them.
    s.kernel_memory_size = s.kernel_info + 0x10;
    s.kernel_text_bytes = s.kernel_memory_size + 8;
    s.payload_size = s.kernel_text_bytes + 8;
    s.unpacked_size = s.payload_size + 4;
    s.version_banner = align(s.unpacked_size + 4, 8);
    // The 256 bytes reserved here bound the identification text, which has to end with a NUL
    // inside them.
    s.version_banner_end = s.version_banner + 256;
    s.startup_relocated = s.version_banner_end + 8;
    // The code ends and the data begins on the same page boundary, so the two sections meet
    // without a gap.
    s.text_end = s.data = align(s.startup_relocated + 0x40, 0x1000);
    s.data_end = s.data + 0x200;
    // Only 0x200 bytes of the data page are initialised; the zero-filled data starts at the next
    // page and takes no room in the file.
    s.bss = s.data + 0x1000;
    s.boot_stack_top = s.bss + 0x1000;
    s.bss_end = s.page_tables = s.bss + 0x2000;
    s.image_end = s.end = s.page_tables + kimage_build::kPageTableAreaSize;

    // The file stops at data_end, since the zero-filled data and the page tables exist only in
    // memory. All bytes not copied in below stay zero, which the fill requires of the places it
    // writes.
    flat.assign(s.data_end, 0);
    std::memcpy(flat.data(), &kimage::kImageHeader, sizeof(kimage::kImageHeader));
    std::memcpy(flat.data() + kimage::kCompatOffset, kimage::kCompatEntries, sizeof(kimage::kCompatEntries));
    std::memcpy(flat.data() + s.kernel_info, &kimage::kKernelInfo, sizeof(kimage::kKernelInfo));
    std::memcpy(flat.data() + s.payload, payload.bytes.data(), payload.bytes.size());
    std::memset(flat.data() + s.data, 0x5A, 0x200);
  }

  // Computed from the symbols at the time of the call, so a change a test makes to them is taken
  // into account.
  kimage_build::BuildFields fields() const {
    auto f = kimage_build::compute_build_fields(symbols, payload.info);
    EXPECT_TRUE(f.ok()) << f.error().message;
    return *f;
  }

  // Leaves flat untouched and returns a new image, so one link can supply a fresh image for each
  // case. A failed fill is recorded as a test failure and gives an empty vector.
  std::vector<uint8_t> filled() const {
    auto image = kimage_build::fill_image(flat, symbols, fields(), payload.info, "6.16.3-test", kBuildTime);
    EXPECT_TRUE(image.ok()) << image.error().message;
    return image.ok() ? *image : std::vector<uint8_t>{};
  }

  // Returns one text per broken rule; an empty list means that the image passed.
  std::vector<std::string> check(const std::vector<uint8_t> &image) const {
    return kimage_build::check_image_layout(image, symbols, fields(), payload.info);
  }
};

// Works on a copy, so a changed header has no effect until set_header writes it back. The image
// must hold at least a whole header.
kimage::image_header header_of(const std::vector<uint8_t> &image) {
  kimage::image_header h;
  std::memcpy(&h, image.data(), sizeof(h));
  return h;
}

void set_header(std::vector<uint8_t> &image, const kimage::image_header &h) { std::memcpy(image.data(), &h, sizeof(h)); }

// The expected values are worked out again from the symbols, not read from the computed fields, so
// an error shared by the fill and the layout check still shows. 0x5000 is where the setup part
// ends and the code begins; the boot header's offsets count from there, while the PE fields count
// from the start of the image.
TEST(KimageBuild, FilledImagePassesWithTheFieldsItsLinkImplies) {
  SyntheticLink link;
  std::vector<uint8_t> image = link.filled();
  EXPECT_EQ(link.check(image), std::vector<std::string>{});

  kimage::image_header h = header_of(image);
  const ImageSymbols &s = link.symbols;
  EXPECT_EQ(h.optional.AddressOfEntryPoint, s.efi_image_entry);
  EXPECT_EQ(h.optional.SizeOfImage, s.image_end);
  EXPECT_EQ(h.optional.SizeOfCode, s.text_end - 0x5000);
  EXPECT_EQ(h.sections[kimage::kDataSection].SizeOfRawData, 0x200u);
  // The data section's size in memory runs on to image_end, so it also covers the zero-filled data
  // and the page tables, while its size in the file is just the 0x200 initialised bytes.
  EXPECT_EQ(h.sections[kimage::kDataSection].VirtualSize, s.image_end - s.data);
  EXPECT_EQ(uint64_t{h.setup.syssize} * 16, s.data_end - 0x5000);
  EXPECT_EQ(h.setup.payload_offset, s.payload - 0x5000);
  EXPECT_EQ(h.setup.payload_length, link.payload.info.payload_size);
  EXPECT_EQ(h.setup.handover_offset, s.efi_handover_entry32 - 0x5000);
  EXPECT_EQ(h.setup.kernel_info_offset, s.kernel_info - 0x5000);
  // The output buffer, then the copy of the image span above it, which the start-up code moves to
  // output + init_size - span: with this small kernel the span is the larger of the two.
  uint64_t span = s.image_end - 0x5000;
  uint64_t buffer = boot_protocol::kernel_buffer_size(link.payload.info.unpacked_size, link.payload.info.kernel_memory_size);
  EXPECT_EQ(h.setup.init_size, std::max(buffer, span) + span);
  // init_size has to be a whole number of pages; the layout check below rejects one that is 0x200
  // off.
  EXPECT_EQ(h.setup.init_size % 0x1000, 0u);
  // Read the filled values back from the raw bytes: the IA-32 entry address sits 4 bytes into the
  // record at 0x4000, and the unpacked size at its own symbol.
  uint32_t compat_entry, unpacked;
  std::memcpy(&compat_entry, image.data() + 0x4004, 4);
  std::memcpy(&unpacked, image.data() + s.unpacked_size, 4);
  EXPECT_EQ(compat_entry, s.mixed_pe_entry32);
  EXPECT_EQ(unpacked, link.payload.info.unpacked_size);
  EXPECT_STREQ(reinterpret_cast<const char *>(image.data() + 0x4500), "6.16.3-test");

  // The build identification text in the space the link reserved, zeros after it.
  const std::string banner(reinterpret_cast<const char *>(image.data() + s.version_banner));
  const std::string head = "kimage 6.16.3-test (payload fnv1a64:";
  const std::string tail = ", " + std::to_string(link.payload.info.unpacked_size) +
                           " bytes unpacked) built 2026-01-01 00:00:00 UTC";
  // Between the known head and tail stand exactly 16 characters, the 64-bit digest in hexadecimal.
  // Only its length and digits are checked here, as the payload's bytes depend on the compressor;
  // the next test pins a digest for fixed bytes.
  ASSERT_EQ(banner.size(), head.size() + 16 + tail.size()) << banner;
  EXPECT_EQ(banner.substr(0, head.size()), head);
  EXPECT_EQ(banner.substr(head.size() + 16), tail);
  EXPECT_EQ(banner.substr(head.size(), 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(std::all_of(image.begin() + s.version_banner + banner.size(), image.begin() + s.version_banner_end,
                          [](uint8_t b) { return b == 0; }));
}

// Changes one input at a time: the last payload byte from 4 to 5, then the build time by one
// second, the smallest step the printed time can show. The unpacked size of 10 is passed in
// separately and need not match the 4 payload bytes.
TEST(KimageBuild, IdentificationTextDiffersByPayloadAndBuildTime) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4}, other = {1, 2, 3, 5};
  const std::string banner = kimage_build::compose_version_banner("6.16.3", payload, 10, kBuildTime);
  EXPECT_NE(kimage_build::compose_version_banner("6.16.3", other, 10, kBuildTime), banner);
  EXPECT_NE(kimage_build::compose_version_banner("6.16.3", payload, 10, kBuildTime + 1), banner);
  // FNV-1a (64 bits) of the bytes 01 02 03 04 is be7a5e775165785d.
  EXPECT_EQ(banner, "kimage 6.16.3 (payload fnv1a64:be7a5e775165785d, 10 bytes unpacked) built 2026-01-01 00:00:00 UTC");
}

// One way to spoil a filled image, with a part of the message that the layout check must then
// give. The symbols are passed along because most places past the header move with the payload's
// size.
struct Breakage {
  const char *name;
  std::function<void(std::vector<uint8_t> &, const ImageSymbols &)> spoil;
  const char *message_part;
};

TEST(KimageBuild, LayoutCheckReportsEachBrokenRule) {
  // Turns a change of the header alone into a change of the image: copy the header out, change it,
  // write it back. The inner lambda captures the change by value, since it is called after edit
  // has returned.
  auto edit = [](std::function<void(kimage::image_header &)> change) {
    return [change](std::vector<uint8_t> &image, const ImageSymbols &) {
      kimage::image_header h = header_of(image);
      change(h);
      set_header(image, h);
    };
  };
  // Each case breaks one rule by a small step. setup_sects 0x26 gives 39 x 512 = 0x4E00 instead of
  // 0x5000. A hand-over offset 0x100 before the end of .text puts the 64-bit entry, 0x200 further
  // on, 0x100 past it. The last case flips a bit of byte 7, the first character after "kimage ",
  // so version 6.16.3-test reads 7.16.3-test.
  const Breakage cases[] = {
      {"setup_sects", edit([](auto &h) { h.setup.setup_sects = 0x26; }), "(setup_sects + 1) x 512"},
      {"syssize", edit([](auto &h) { h.setup.syssize += 1; }), "syssize x 16"},
      {"gap between sections", edit([](auto &h) {
         // Address and file offset move together, so they still agree with each other and what
         // breaks is that .data no longer starts where .text ends.
         h.sections[kimage::kDataSection].VirtualAddress += 0x1000;
         h.sections[kimage::kDataSection].PointerToRawData += 0x1000;
       }), "does not follow it directly"},
      {"SizeOfImage", edit([](auto &h) { h.optional.SizeOfImage -= 0x1000; }), "SizeOfImage is not the end"},
      {"SizeOfCode", edit([](auto &h) { h.optional.SizeOfCode += 0x200; }), "SizeOfCode"},
      {"base relocations", edit([](auto &h) { h.directories[pe::kDirectoryBaseReloc] = {0x5000, 8}; }), "data directory"},
      {"entry outside .text", edit([](auto &h) { h.optional.AddressOfEntryPoint = 0x4000; }), "PE entry point"},
      {"hand-over outside .text", edit([](auto &h) { h.setup.handover_offset = h.sections[kimage::kTextSection].SizeOfRawData - 0x100; }),
       "64-bit EFI hand-over entry"},
      {"init_size too small", edit([](auto &h) { h.setup.init_size = 0x10000; }), "init_size"},
      {"init_size a page short", edit([](auto &h) { h.setup.init_size -= 0x1000; }), "leaves no room for the output buffer"},
      {"init_size not in pages", edit([](auto &h) { h.setup.init_size += 0x200; }), "leaves no room for the output buffer"},
      {"payload moved", edit([](auto &h) { h.setup.payload_offset += 1; }), "zstd"},
      {"filler", [](auto &image, const auto &) { image[0x198] = 0; }, "header byte at 0x198"},
      {"trailer", [](auto &image, const auto &s) { image[s.payload_end - 4] ^= 1; }, "trailer"},
      {"kernel_info", [](auto &image, const auto &s) { image[s.kernel_info + 12] = 0x0B; }, "kernel_info"},
      {"compat machine", [](auto &image, const auto &) { image[0x4002] = 0x64; }, "IA-32 entry record"},
      {"compat list not ended", [](auto &image, const auto &) { image[0x4008] = 1; }, "not ended"},
      {"build value", [](auto &image, const auto &s) { image[s.kernel_text_bytes] ^= 1; }, "kernel_text_bytes in the image"},
      {"truncated file", [](auto &image, const auto &) { image.resize(image.size() - 0x200); }, "does not end with .data"},
      {"no version banner", [](auto &image, const auto &) { image[0x4500] = 0; }, "kernel version banner"},
      {"identification text unended", [](auto &image, const auto &s) {
         // Fills the whole reserved space, leaving no NUL to end the text.
         std::fill(image.begin() + s.version_banner, image.begin() + s.version_banner_end, 'x');
       }, "build identification text at version_banner"},
      {"identification text of another kernel", [](auto &image, const auto &s) { image[s.version_banner + 7] ^= 1; },
       "does not name the kernel version"},
  };
  SyntheticLink link;
  for (const Breakage &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new filled image, so breakages do not add up. The link itself can
    // be shared, because the spoilers get its symbols as const.
    std::vector<uint8_t> image = link.filled();
    c.spoil(image, link.symbols);
    std::vector<std::string> problems = link.check(image);
    bool found = false;
    // One wrong field can break several rules at once, so the expected message may stand anywhere
    // in the list.
    for (const std::string &p : problems) found = found || p.find(c.message_part) != std::string::npos;
    EXPECT_TRUE(found) << "got " << problems.size() << " problems, first: " << (problems.empty() ? "" : problems[0]);
  }
}

// The fill must stop with an error when the flat file has the wrong length, when a place it is
// about to write is not zero, or when a text does not fit. Each case names the version string to
// use and a part of the message it must get.
TEST(KimageBuild, FillRefusesAFlatFileThatIsNotTheLinksLayout) {
  SyntheticLink link;
  struct Case {
    const char *name;
    std::function<void(SyntheticLink &)> spoil;
    std::string version, message_part;
  };
  // The lengths sit at the limits of the two text areas. A version of 0xB00 characters from 0x4500
  // reaches exactly 0x5000, leaving no byte for the NUL. One of 200 characters fits there, but the
  // identification text adds 89 characters and the digits of the unpacked size, which exceeds its
  // 256 bytes.
  const Case cases[] = {
      {"short flat file", [](SyntheticLink &l) { l.flat.resize(l.flat.size() - 0x200); }, "v", "flat image is"},
      {"occupied build value", [](SyntheticLink &l) { l.flat[l.symbols.payload_size] = 1; }, "v", "payload_size at"},
      {"banner too long", [](SyntheticLink &) {}, std::string(0xB00, 'x'), "banner"},
      {"empty banner", [](SyntheticLink &) {}, "", "banner"},
      {"identification text too long", [](SyntheticLink &) {}, std::string(200, 'v'), "reserved at version_banner"},
      {"occupied identification space", [](SyntheticLink &l) { l.flat[l.symbols.version_banner + 10] = 1; },
       "v", "build identification text at"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The link is built anew for each case because the spoiler changes its flat file. The symbols
    // stay intact, so fields() still succeeds and the refusal comes from fill_image.
    SyntheticLink l;
    c.spoil(l);
    auto image = kimage_build::fill_image(l.flat, l.symbols, l.fields(), l.payload.info, c.version, kBuildTime);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().message.find(c.message_part), std::string::npos) << image.error().message;
  }
}

TEST(KimageBuild, BuildFieldsRefuseAPayloadOfAnotherSize) {
  SyntheticLink link;
  payload::PayloadInfo other = link.payload.info;
  // The link's symbols still span the real payload, so an info that claims 4 bytes more must be
  // noticed and not written into the image.
  other.payload_size += 4;
  auto fields = kimage_build::compute_build_fields(link.symbols, other);
  ASSERT_FALSE(fields.ok());
  EXPECT_NE(fields.error().message.find("payload info says"), std::string::npos);
}

// These rules concern the order of things in memory: the code that runs after the copy lies behind
// the payload but inside .text, and the zero-filled data, the boot stack and the page tables
// follow the copied part without gaps.
TEST(KimageBuild, BuildFieldsRefuseABrokenBootLoaderLayout) {
  struct Case {
    const char *name;
    std::function<void(ImageSymbols &)> spoil;
    const char *message_part;
  };
  // The bounds are tried at their edges: text_end is the first address past the code, so it is
  // already outside. For the missing page, image_end and end move together, so they still match
  // and only the page count is wrong; the last case moves end alone.
  const Case cases[] = {
      {"continuation before the payload", [](ImageSymbols &s) { s.startup_relocated = s.payload; }, "startup_relocated"},
      {"continuation outside the code", [](ImageSymbols &s) { s.startup_relocated = s.text_end; }, "startup_relocated"},
      {"zero-filled data apart from the copied part", [](ImageSymbols &s) { s.bss += 0x1000; }, "does not begin where"},
      {"stack outside the zero-filled data", [](ImageSymbols &s) { s.boot_stack_top = s.bss_end + 0x10; }, "boot stack"},
      {"page tables apart from the zero-filled data", [](ImageSymbols &s) { s.page_tables += 0x1000; }, "page-table area does not follow"},
      {"a page-table page missing", [](ImageSymbols &s) { s.image_end = s.end = s.image_end - 0x1000; }, "33 page-aligned pages"},
      {"_end not image_end", [](ImageSymbols &s) { s.end += 0x1000; }, "33 page-aligned pages"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case, since the spoiler changes the symbols that the fields are computed
    // from.
    SyntheticLink link;
    c.spoil(link.symbols);
    auto fields = kimage_build::compute_build_fields(link.symbols, link.payload.info);
    ASSERT_FALSE(fields.ok());
    EXPECT_NE(fields.error().message.find(c.message_part), std::string::npos) << fields.error().message;
  }
}

// The accepted range is from data up to, but not including, data_end: "first" and "last" pass,
// while data_end itself is reported. Problems come in the order of the input, which the indices
// below rely on.
TEST(KimageBuild, KeptGlobalsMustLieInTheInitialisedData) {
  SyntheticLink link;
  const ImageSymbols &s = link.symbols;
  const std::vector<kimage_build::KeptGlobal> globals = {
      {"first", s.data}, {"last", s.data_end - 1}, {"in_bss", s.bss + 0x10}, {"at_end", s.data_end}, {"in_text", s.payload}};
  std::vector<std::string> problems = kimage_build::check_kept_globals(globals, s);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("in_bss at " + uki::hex(s.bss + 0x10) + " is written before the image copies itself but lies in "
                             "the zero-filled data"),
            std::string::npos)
      << problems[0];
  EXPECT_NE(problems[1].find("at_end"), std::string::npos);
  EXPECT_NE(problems[2].find("in_text at " + uki::hex(s.payload) + " is written before the image copies itself but lies "
                             "outside the initialised data"),
            std::string::npos)
      << problems[2];

  // An image without the section has lost track of its kept globals altogether.
  auto plain = elf::File::parse(test_elf::ElfBuilder().build());
  ASSERT_TRUE(plain.ok());
  // The builder's file has .text, .data and .debug_info but no .data.kept, so the search must fail
  // and not return an empty list, which check_kept_globals would pass.
  auto found = kimage_build::find_kept_globals(*plain);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message.find("no .data.kept section"), std::string::npos);
}

#ifdef KIMAGE_TEST_LINK_ELF
// The image's own link: what its start-up code writes before the copy is found, and kept.
TEST(KimageBuild, TheImagesOwnStartUpGlobalsAreFoundInTheInitialisedData) {
  std::ifstream in(KIMAGE_TEST_LINK_ELF, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = elf::File::parse(bytes);
  ASSERT_TRUE(image.ok()) << image.error().message;
  auto symbols = kimage_build::find_image_symbols(*image);
  ASSERT_TRUE(symbols.ok()) << symbols.error().message;
  auto kept = kimage_build::find_kept_globals(*image);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  // Names are kept with their repeats, because the count of sev_status_word below depends on them.
  std::vector<std::string> names;
  for (const auto &g : *kept) names.push_back(g.name);
  // The GDT and its pointer (the assembly's own), the SEV state (its low word is written by the
  // 32-bit entry), the paging levels (set by configure_paging_levels).
  for (const char *name : {"boot_gdt", "boot_gdt64_pointer", "sev_status_word", "cbit_mask", "five_level_paging",
                           "top_level_shift", "p4d_entry_count"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(std::count(names.begin(), names.end(), "sev_status_word"), 2) << "in .data.kept and among the writes";
  EXPECT_EQ(kimage_build::check_kept_globals(*kept, *symbols), std::vector<std::string>{});
}
#endif

// A distance inside the image stays right wherever the image is loaded, but a stored absolute
// address does not, so only absolute references in loaded sections are reported. The one in the
// debug section is never used at run time and must pass.
TEST(KimageBuild, RelocationCheckFindsAbsoluteReferencesInLoadedSections) {
  test_elf::ElfBuilder image;
  uint32_t code = image.add_symbol("efi_image_entry", test_elf::kText, test_elf::kVirtualBase, STT_FUNC);
  image.add_relocation(test_elf::kText, test_elf::kVirtualBase + 0x10, R_X86_64_PC32, code, -4);
  image.add_relocation(test_elf::kDebug, 0, R_X86_64_64, code);
  auto clean = elf::File::parse(image.build());
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(kimage_build::check_image_relocations(*clean), std::vector<std::string>{});

  // Adds to the same builder, so the second file holds all four relocations and the two harmless
  // ones must again go unreported.
  image.add_relocation(test_elf::kData, test_elf::kVirtualBase + test_elf::kDataDistance, R_X86_64_64, code);
  image.add_relocation(test_elf::kText, test_elf::kVirtualBase + 0x20, R_X86_64_32S, code);
  auto dirty = elf::File::parse(image.build());
  ASSERT_TRUE(dirty.ok());
  std::vector<std::string> problems = kimage_build::check_image_relocations(*dirty);
  ASSERT_EQ(problems.size(), 2u);
  // Joined into one text, so that the test does not depend on which problem is reported first.
  std::string all = problems[0] + "\n" + problems[1];
  EXPECT_NE(all.find("R_X86_64_64 against symbol 'efi_image_entry' at 0xffffffff81200000 in section '.data'"),
            std::string::npos) << all;
  EXPECT_NE(all.find("R_X86_64_32S against symbol 'efi_image_entry' at 0xffffffff81000020 in section '.text'"),
            std::string::npos) << all;
}

}  // namespace
