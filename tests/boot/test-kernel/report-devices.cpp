// What the test kernel reports about the display and the PCI devices: the frame buffer described in
// screen_info, the option-ROM nodes the setup_data walk hands over, and configuration registers of the
// devices that the command line names (read through the 0xCF8/0xCFC configuration mechanism, so
// the values are the hardware's own after the firmware and the EFI entry stub are done).
#include "boot-protocol/setup-data.h"
#include "common/sha256.h"
#include "cpu.h"
#include "debugcon.h"
#include "report.h"

namespace test_kernel {
namespace {

using boot_protocol::boot_params;

constexpr size_t kRomHeadBytes = 16;
constexpr size_t kMaxPciDevices = 8;

// PCI Local Bus specification 3.0, section 3.2.2.3.2: configuration mechanism #1.
constexpr uint16_t kPciConfigAddress = 0xCF8;
constexpr uint16_t kPciConfigData = 0xCFC;
constexpr uint32_t kPciConfigEnable = 0x80000000;

uint32_t pci_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  outl(kPciConfigAddress, kPciConfigEnable | bus << 16 | device << 11 | function << 8 | (offset & 0xFC));
  return inl(kPciConfigData);
}

}  // namespace

void report_rom_node(const boot_protocol::pci_rom_node &rom, uint64_t index) {
  Line("pci_rom", index)
      .hex(rom.vendor).str(",").hex(rom.devid).str(",").hex(rom.segment).str(",").hex(rom.bus).str(",")
      .hex(rom.device).str(",").hex(rom.function).str(",").dec(rom.pcilen).str(",").dec(rom.data.len);
  // A node whose len does not cover its ROM is reported but not read.
  if (rom.data.len < boot_protocol::kPciRomNodeFixedPayload ||
      rom.pcilen > rom.data.len - boot_protocol::kPciRomNodeFixedPayload)
    return;
  Line("pci_rom_head", index).hex_bytes(rom.romdata(), rom.pcilen < kRomHeadBytes ? rom.pcilen : kRomHeadBytes);
  fixture::Sha256 sha;
  sha.update(rom.romdata(), rom.pcilen);
  uint8_t digest[fixture::Sha256::kDigestSize];
  sha.finish(digest);
  Line("pci_rom_sha256", index).hex_bytes(digest, sizeof(digest));
}

namespace {

// The text after word (a "key=" prefix) where it begins a word of the command line, or null.
const char *word_value(const char *cmdline, const char *word) {
  for (size_t i = 0; i < kMaxCommandLine && cmdline[i]; ++i) {
    if (i > 0 && cmdline[i - 1] != ' ') continue;
    size_t n = 0;
    while (word[n] && cmdline[i + n] == word[n]) ++n;
    if (!word[n]) return cmdline + i + n;
  }
  return nullptr;
}

bool hex_field(const char *&p, uint32_t *out, char end) {
  uint32_t value = 0;
  const char *start = p;
  for (; *p && *p != end && *p != ' ' && *p != ','; ++p) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    value = value << 4 | digit;
  }
  if (p == start || (end != 0 && *p != end)) return false;
  if (end != 0) ++p;
  *out = value;
  return true;
}

// "test_kernel.pci=BB:DD.F,BB:DD.F": the vendor and device ids, the command register, the class
// code and BAR 0 of each, as the hardware holds them now.
void report_pci_devices(const char *cmdline) {
  const char *p = word_value(cmdline, "test_kernel.pci=");
  for (size_t i = 0; p && *p && *p != ' ' && i < kMaxPciDevices; ++i) {
    const char *name = p;
    uint32_t bus, device, function;
    if (!hex_field(p, &bus, ':') || !hex_field(p, &device, '.') || !hex_field(p, &function, 0) || bus > 255 ||
        device > 31 || function > 7) {
      Line("pci_config_error").dec(i);
      return;
    }
    const uint32_t ids = pci_read32(bus, device, function, 0x00);
    const uint32_t command_status = pci_read32(bus, device, function, 0x04);
    const uint32_t class_revision = pci_read32(bus, device, function, 0x08);
    const uint32_t bar0 = pci_read32(bus, device, function, 0x10);
    Line("pci_config", i)
        .text(name, static_cast<size_t>(p - name)).str(",").hex(ids & 0xFFFF).str(",").hex(ids >> 16).str(",")
        .hex(command_status & 0xFFFF).str(",").hex(class_revision >> 16).str(",").hex(bar0);
    if (*p == ',') ++p;
  }
}

// CMOS real-time clock seconds (MC146818: register 0, register 0x0A bit 7 while an update runs).
uint8_t rtc_seconds() {
  for (;;) {
    outb(0x70, 0x0A);
    if (!(inb(0x71) & 0x80)) break;
  }
  outb(0x70, 0x00);
  return inb(0x71);
}

}  // namespace

void report_screen_info(const boot_protocol::screen_info &si) {
  // The text-mode record (the real-mode setup's), then the frame buffer.
  Line("video_cursor").dec(si.orig_x).str(",").dec(si.orig_y);
  Line("video_mode").hex(si.orig_video_mode);
  Line("video_page").dec(si.orig_video_page);
  Line("video_cols").dec(si.orig_video_cols);
  Line("video_lines").dec(si.orig_video_lines);
  Line("video_points").dec(si.orig_video_points);
  Line("video_flags").hex(si.flags);
  Line("video_ega_bx").hex(si.orig_video_ega_bx);
  Line("ext_mem_k").dec(si.ext_mem_k);
  Line("lfb_width").dec(si.lfb_width);
  Line("lfb_height").dec(si.lfb_height);
  Line("lfb_depth").dec(si.lfb_depth);
  Line("lfb_linelength").dec(si.lfb_linelength);
  Line("lfb_size").dec(si.lfb_size);
  Line("lfb_colours")
      .dec(si.red_size).str(",").dec(si.red_pos).str(",").dec(si.green_size).str(",").dec(si.green_pos).str(",")
      .dec(si.blue_size).str(",").dec(si.blue_pos).str(",").dec(si.rsvd_size).str(",").dec(si.rsvd_pos);
  Line("lfb_pages").dec(si.pages);
  Line("lfb_capabilities").hex(si.capabilities);
}

void report_devices(const boot_params &bp) {
  uint64_t cmdline = boot_protocol::cmd_line_address(bp);
  if (cmdline != 0) report_pci_devices(reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline)));
}

void hold_if_asked(const boot_params &bp) {
  uint64_t cmdline = boot_protocol::cmd_line_address(bp);
  if (cmdline == 0 || !word_value(reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline)), "test_kernel.hold"))
    return;
  // Two changes of the seconds: between one and two seconds in which the screen stays as the
  // stub left it, for the host to take a screendump.
  Line("test_kernel_holding").dec(1);
  for (int changes = 0; changes < 2; ++changes) {
    const uint8_t start = rtc_seconds();
    while (rtc_seconds() == start) {
    }
  }
}

}  // namespace test_kernel
