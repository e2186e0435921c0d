// The extraction entry, end to end over a hand-made kernel that it really unpacks, and its steps
// on their own: the memory-encryption request, the console choice and the destination checks.
//
// This binary is linked as a position-dependent executable: its globals then lie far below the
// 64 TiB that the destination check allows for the early heap, and below 4 GiB, where a command
// line stays reachable after the clean-up drops ext_cmd_line_ptr.
#include "early-boot/startup/extraction.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot-protocol/kernel-payload.h"
#include "early-boot/console/console.h"
#include "early-boot/exceptions/exceptions.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/startup/boot-params-cleanup.h"
#include "early-boot/unpack/early-heap.h"
#include "early-boot/accept/accept.h"
#include "early-state.h"
#include "fake-tdx-module.h"
#include "kernel-builder.h"
#include "sizes.h"

namespace {

using boot_protocol::boot_params;
using early_test::Bytes;
using early_test::kMiB;

constexpr uint64_t kMemorySize = 0x300000;  // the kernel's memory: a 4 MiB buffer
constexpr uint64_t kEntry = 0x40;

char command_line[512];  // below 4 GiB in this executable

// A 2 MiB-aligned output buffer, as the start-up code computes one.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : size(size), data(static_cast<uint8_t *>(aligned_alloc(2 * kMiB, size))) {
    memset(data, 0xEE, size);
  }
  ~AlignedBuffer() { free(data); }
  size_t size;
  uint8_t *data;
};

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ExtractionTest : public early_test::EarlyBootTest {
 protected:
  // The message of the fatal error that fn ends in, after whatever warnings came before it (each
  // framed by blank lines, so the last message follows the last four line feeds).
  std::string last_halt(const std::function<void()> &fn) {
    const std::string text = fatal_message(fn);
    const size_t at = text.rfind("\n\n\n\n");
    return at == std::string::npos ? text : text.substr(at + 4);
  }
  void SetUp() override {
    EarlyBootTest::SetUp();
    early_test::KernelLayout layout;
    layout.entry = early_test::kLinkBase + kEntry;
    layout.segments = {{.offset = 0x1000, .paddr = early_test::kLinkBase, .bytes = early_test::pattern(0x2000, 9)}};
    kernel_file = early_test::build_kernel_file(layout);
    install_payload(early_test::make_payload(kernel_file));
    output = std::make_unique<AlignedBuffer>(boot_protocol::kernel_buffer_size(kernel_file.size(), kMemorySize));
    // Low memory and the BIOS area read as zeros: no firmware table is found there.
    low_memory.assign(0x1000, 0);
    bios_area.assign(0x20000, 0);
    early::host::map_physical(0, low_memory.data(), low_memory.size());
    early::host::map_physical(0xE0000, bios_area.data(), bios_area.size());
    params.hdr.loadflags = boot_protocol::kLoadedHigh | boot_protocol::kKaslrFlag;
    params.acpi_rsdp_addr = 0xF0000;
    set_command_line("nokaslr");
  }
  void install_payload(const Bytes &bytes) {
    payload.reset();
    payload = std::make_unique<early_test::InstalledPayload>(bytes, static_cast<uint32_t>(kernel_file.size()), kMemorySize);
  }
  void set_command_line(const char *text) {
    strcpy(command_line, text);
    boot_protocol::set_cmd_line_address(params, reinterpret_cast<uintptr_t>(command_line));
  }
  uint64_t run(uint64_t at = 0) { return decompressor_main(&params, at ? at : reinterpret_cast<uint64_t>(output->data)); }

  Bytes kernel_file;
  std::unique_ptr<early_test::InstalledPayload> payload;
  std::unique_ptr<AlignedBuffer> output;
  std::vector<uint8_t> low_memory, bios_area;
};

TEST_F(ExtractionTest, UnpacksTheKernelAndReturnsItsEntry) {
  const uint64_t entry = run();
  EXPECT_EQ(entry, reinterpret_cast<uint64_t>(output->data) + kEntry);
  EXPECT_EQ(Bytes(output->data, output->data + 0x2000), early_test::pattern(0x2000, 9));
  EXPECT_EQ(early::shared_boot_params, &params);
  EXPECT_EQ(uint8_t{params.hdr.loadflags}, boot_protocol::kLoadedHigh) << "bit 1 is the randomisation's to set";
  EXPECT_EQ(early::early_heap_start, early::early_heap);
  EXPECT_EQ(early::early_heap_end, early::early_heap + early::kEarlyHeapSize);
  EXPECT_EQ(early::early_heap_count, 0);
  early_test::loaded_idt_register idt = early_test::loaded_idt();
  EXPECT_EQ(idt.limit, 0) << "the kernel is entered without the boot IDT";
  EXPECT_EQ(idt.base, 0u);
}

// The byte ranges of the page that survive a clean-up.
std::vector<bool> preserved_bytes() {
  std::vector<bool> kept(sizeof(boot_params), false);
  for (const early::preserved_range &r : early::boot_params_preserve_table)
    for (uint32_t i = 0; i < r.length; ++i) kept[r.offset + i] = true;
  return kept;
}

TEST_F(ExtractionTest, TheCleanUpRunsOnlyWithTheSentinel) {
  for (uint8_t sentinel : {0, 0xFF}) {
    SCOPED_TRACE(int{sentinel});
    early_test::reset_early_state();
    early::host::map_physical(0, low_memory.data(), low_memory.size());
    early::host::map_physical(0xE0000, bios_area.data(), bios_area.size());
    install_payload(early_test::make_payload(kernel_file));
    // Every byte outside the fields in use is junk, as a loader that copied the image's first
    // sector leaves it; the command line's high half must stay readable before the clean-up.
    auto *page = reinterpret_cast<uint8_t *>(&params);
    std::vector<bool> kept = preserved_bytes();
    for (size_t i = 0; i < sizeof(params); ++i) page[i] = static_cast<uint8_t>(kept[i] ? i * 7 + 1 : 0x5A);
    memset(&params.hdr, 0, sizeof(params.hdr));
    memset(params.e820_table, 0, sizeof(params.e820_table));
    memset(&params.efi_info, 0, sizeof(params.efi_info));
    params.e820_entries = 2;
    params.e820_table[0] = {0, 0x9F000, 1};
    params.e820_table[1] = {0x100000, 0x3FF00000, 1};
    params.hdr.version = 0x020F;
    params.hdr.loadflags = boot_protocol::kLoadedHigh;
    params.screen_info = {};
    params.ext_cmd_line_ptr = 0;
    params.acpi_rsdp_addr = 0;
    params.sentinel = sentinel;
    set_command_line("nokaslr");
    std::vector<uint8_t> before(page, page + sizeof(params));

    run();
    for (size_t i = 0; i < sizeof(params); ++i) {
      // The entry's own writes: the randomisation flag and the RSDP, which no firmware offered.
      if (i >= 0x70 && i < 0x78) continue;
      const uint8_t want = sentinel && !kept[i] ? 0 : before[i];
      ASSERT_EQ(page[i], want) << "byte " << std::hex << i;
    }
    EXPECT_EQ(uint64_t{params.acpi_rsdp_addr}, 0u);
    if (sentinel) {
      EXPECT_EQ(uint32_t{params.ext_ramdisk_image}, 0u);
      EXPECT_EQ(uint32_t{params.ext_ramdisk_size}, 0u);
      EXPECT_EQ(int{params.sentinel}, 0);
      EXPECT_EQ(uint64_t{params.e820_table[1].size}, 0x3FF00000u);
    } else {
      EXPECT_EQ(uint32_t{params.ext_ramdisk_image}, 0x5A5A5A5Au);
    }
  }
}

TEST_F(ExtractionTest, MemoryEncryptionIsAskedForByTheFirstOnAfterTheFirstOff) {
  struct Case {
    const char *cmdline;  // nullptr: no command line at all
    bool bit;
  };
  const Case cases[] = {
      {"mem_encrypt=on", true},
      {"mem_encrypt=off", false},
      {"quiet", false},
      {nullptr, false},
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},  // only first occurrences count
      {"mem_encrypt=onward", false},                              // no whole word
      {"mem_encrypt=off mem_encrypt=onx mem_encrypt=on", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
    boot_params bp{};
    std::string text = c.cmdline ? c.cmdline : "";
    if (c.cmdline) {
      early_test::install_cmdline(bp, text);
    } else {
      early::shared_boot_params = &bp;
    }
    early::apply_mem_encrypt_request(bp);
    EXPECT_EQ((bp.hdr.xloadflags & boot_protocol::kXlfMemEncryption) != 0, c.bit);
  }
  // The bit is never cleared here.
  boot_params bp{};
  bp.hdr.xloadflags = boot_protocol::kXlfMemEncryption;
  std::string off = "mem_encrypt=off";
  early_test::install_cmdline(bp, off);
  early::apply_mem_encrypt_request(bp);
  EXPECT_EQ(uint16_t{bp.hdr.xloadflags}, boot_protocol::kXlfMemEncryption);
}

TEST_F(ExtractionTest, TheScreenInformationChoosesTheVgaConsole) {
  struct Case {
    const char *name;
    uint8_t mode, cols, lines;
    uint64_t sev_status;
    uint64_t buffer;  // 0: no VGA output
    uint16_t crtc;
  };
  const Case cases[] = {
      {"colour", 3, 80, 25, 0, 0xB8000, 0x3D4},
      {"monochrome", 7, 80, 25, 0, 0xB0000, 0x3B4},
      {"no columns", 3, 0, 25, 0, 0, 0},
      {"no lines", 3, 80, 0, 0, 0, 0},
      {"SEV without SEV-ES", 3, 80, 25, 1, 0xB8000, 0x3D4},
      {"SEV-ES", 3, 80, 25, 3, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    early_test::reset_early_state();
    std::vector<uint8_t> colour(0x8000, 0), mono(0x8000, 0);
    early::host::map_physical(0xB8000, colour.data(), colour.size());
    early::host::map_physical(0xB0000, mono.data(), mono.size());
    sev_status_word = c.sev_status;
    boot_params bp{};
    bp.screen_info.orig_video_mode = c.mode;
    bp.screen_info.orig_video_cols = c.cols;
    bp.screen_info.orig_video_lines = c.lines;
    std::string text = "earlyprintk=serial,ttyS0,115200";
    early_test::install_cmdline(bp, text);
    early::setup_early_consoles(bp.screen_info);
    ports->uart(0x3F8).transmitted.clear();

    early::console_write_string("Hi");
    EXPECT_EQ(ports->uart(0x3F8).transmitted, "Hi") << "the serial console from the command line";
    EXPECT_EQ(ports->uart(0x3F8).divisor(), 1u);
    const std::vector<uint8_t> &shown = c.buffer == 0xB0000 ? mono : colour;
    const bool vga = c.buffer != 0;
    EXPECT_EQ(shown[0] == 'H' && shown[2] == 'i', vga);
    if (vga) {
      EXPECT_EQ(c.buffer == 0xB0000 ? colour[0] : mono[0], 0) << "the other buffer stays untouched";
      EXPECT_EQ(ports->cursor_position(c.crtc), 2u);
      EXPECT_EQ(early::vga_crtc_port, c.crtc);
    } else {
      EXPECT_EQ(colour[0] + mono[0], 0);
    }
  }
}

TEST_F(ExtractionTest, DestinationChecksFailInTheirOrder) {
  constexpr uint64_t kHeapLimit = uint64_t{1} << 46;
  constexpr uint64_t kGood = 0x4000000, kNeeded = 0xC200000;
  struct Case {
    uint64_t output, virtual_address, needed, heap;
    const char *message;  // nullptr: accepted
  };
  const Case cases[] = {
      {kGood, 0x1000000, kNeeded, 0x600000, nullptr},
      {kGood + 0x1000, 0x1000200, kNeeded, kHeapLimit, "Destination physical address inappropriately aligned"},
      {kGood, 0x1000200, kNeeded, kHeapLimit, "Destination virtual address inappropriately aligned"},
      {kGood, 0x40000000 - 0x200000, kNeeded, kHeapLimit, "Destination address too large"},
      {kGood, 0x1000000, kNeeded, kHeapLimit - 8, nullptr},
      {kGood, 0x40000000 - kNeeded, kNeeded, 0x600000, nullptr},  // ends exactly at 1 GiB
      {kGood, 0x40000000 - kNeeded + 0x200000, kNeeded, 0x600000, "Destination virtual address is beyond the kernel mapping area"},
      {kGood, 0x1000000, 0x40200000, 0x600000, "Destination virtual address is beyond the kernel mapping area"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    auto check = [&] { early::check_destination(c.output, c.virtual_address, c.needed, c.heap); };
    if (c.message)
      EXPECT_EQ(fatal_message(check), c.message);
    else
      EXPECT_NO_THROW(check());
  }
  // The extraction entry checks the output address it was given.
  const uint64_t misaligned = reinterpret_cast<uint64_t>(output->data) + 0x1000;
  EXPECT_EQ(last_halt([&] { run(misaligned); }), "Destination physical address inappropriately aligned");
}

// Records, for the first byte of the NMI report that reaches the UART, how many times the IDT had
// been loaded by then; everything else goes to the fake bus.
early::host::port_bus forward;
unsigned idt_loads_at_report = ~0u;
void watching_out8(uint8_t value, uint16_t port) {
  if (port == 0x3F8 && value == 'S' && idt_loads_at_report == ~0u) idt_loads_at_report = early::host::processor.idt_loads;
  forward.out8(value, port);
}

TEST_F(ExtractionTest, SpuriousNmisAreReportedBeforeTheHandlersGo) {
  std::vector<uint8_t> screen(0x8000, 0);
  early::host::map_physical(0xB8000, screen.data(), screen.size());
  params.screen_info.orig_video_mode = 3;
  params.screen_info.orig_video_cols = 80;
  params.screen_info.orig_video_lines = 25;
  set_command_line("nokaslr earlyprintk=serial,ttyS0,115200");
  forward = early::host::ports;
  early::host::ports.out8 = watching_out8;
  idt_loads_at_report = ~0u;
  install_stage2_idt();
  const unsigned loads = early::host::processor.idt_loads;
  early::spurious_nmi_count = 3;

  run();
  early::host::ports = forward;
  // The last thing printed (the randomisation may warn before it), on both consoles.
  const std::string report = "Spurious early NMIs ignored: 3";
  EXPECT_TRUE(ends_with(ports->uart(0x3F8).transmitted, report + "\r\n")) << ports->uart(0x3F8).transmitted;
  const int y = params.screen_info.orig_y;
  ASSERT_GE(y, 1);
  std::string row;
  for (size_t x = 0; x < report.size(); ++x) row.push_back(static_cast<char>(screen[2 * (80 * (y - 1) + x)]));
  EXPECT_EQ(row, report) << "on the line above the cursor";
  EXPECT_EQ(int{params.screen_info.orig_x}, 0);
  EXPECT_EQ(idt_loads_at_report, loads) << "printed while the boot IDT was still loaded";
  EXPECT_EQ(early::host::processor.idt_loads, loads + 1);

  // Without NMIs nothing is printed.
  early_test::reset_early_state();
  early::host::map_physical(0, low_memory.data(), low_memory.size());
  early::host::map_physical(0xE0000, bios_area.data(), bios_area.size());
  install_payload(early_test::make_payload(kernel_file));
  ports->uart(0x3F8).transmitted.clear();
  params.screen_info = {};
  run();
  EXPECT_EQ(ports->uart(0x3F8).transmitted.find("Spurious"), std::string::npos);
}

TEST_F(ExtractionTest, AnUnpackingFailureHaltsWithZstdsMessage) {
  Bytes spoiled = early_test::make_payload(kernel_file);
  spoiled[0] ^= 0xFF;  // no zstd magic
  install_payload(spoiled);
  EXPECT_EQ(last_halt([&] { run(); }), "Input is not in the ZSTD format (wrong magic bytes)");
}

// A TDX guest whose firmware left unaccepted memory around the kernel's buffer: only the buffer's
// units are accepted, before the kernel is written to them, and their bits are cleared.
TEST_F(ExtractionTest, TheKernelsMemoryIsAcceptedBeforeItIsWritten) {
  early_test::FakeTdxModule tdx;
  const uint64_t out = reinterpret_cast<uint64_t>(output->data);
  const uint64_t unit = 2 * kMiB;
  std::vector<uint64_t> table_words(4, 0);  // the 24-byte header and one word of bitmap
  auto *table = reinterpret_cast<unaccepted_memory_table *>(table_words.data());
  *table = {1, static_cast<uint32_t>(unit), out - unit, 8};
  table->bitmap[0] = 0x1F;  // [out - 2 MiB, out + 8 MiB)
  struct __attribute__((packed)) {
    EFI_GUID guid;
    uint64_t table;
  } entry = {UNACCEPTED_TABLE_GUID, reinterpret_cast<uint64_t>(table)};
  std::vector<uint8_t> system_table(0x78, 0);
  const uint64_t entries = 1, tables = reinterpret_cast<uint64_t>(&entry);
  memcpy(&system_table[0x68], &entries, sizeof(entries));
  memcpy(&system_table[0x70], &tables, sizeof(tables));
  params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
  boot_protocol::set_efi_system_table_address(params.efi_info, reinterpret_cast<uint64_t>(system_table.data()));

  bool written_first = false;  // checked as each page is accepted
  tdx.refuse = [&](uint64_t, unsigned) {
    for (size_t i = 0; i < 64; i++) written_first |= output->data[i] != 0xEE;
    return false;
  };

  run();
  EXPECT_FALSE(written_first);
  EXPECT_EQ(early::shared_unaccepted_table, table);
  EXPECT_EQ(tdx.accepted_ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{out, out + 4 * kMiB}}));
  EXPECT_EQ(table->bitmap[0], 0x19) << "the units of the 4 MiB buffer only";
  EXPECT_EQ(Bytes(output->data, output->data + 0x2000), early_test::pattern(0x2000, 9));
}

}  // namespace
