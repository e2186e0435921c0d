// Enhanced Disk Drive information: for each BIOS hard disk 0x80-0x8F its extension version, its
// parameters and legacy geometry (eddbuf, six records at most) and the disk signature of its boot
// sector (edd_mbr_sig_buffer).
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

constexpr uint8_t kFirstDrive = 0x80;
constexpr unsigned kDriveCount = 16;
constexpr unsigned kMaxRecords = 6;
constexpr uint16_t kExtensionsMagic = 0x55AA;
constexpr uint16_t kExtensionsAnswer = 0xAA55;
constexpr uint32_t kSignatureOffset = 0x1B8;
constexpr uint16_t kDefaultSectorSize = 512;

// The parameter block of INT 13h AH=48h (EDD 3.0): the caller sets its length.
struct __attribute__((packed)) edd_params {
  uint16_t length;
  uint16_t info_flags;
  uint32_t cylinders, heads, sectors_per_track;
  uint64_t sectors;
  uint16_t bytes_per_sector;
  uint8_t rest[74 - 26];
};
static_assert(sizeof(edd_params) == 74);

// One eddbuf record.
struct __attribute__((packed)) edd_record {
  uint8_t device;
  uint8_t version;
  uint16_t interface_support;
  uint16_t legacy_max_cylinder;
  uint8_t legacy_max_head;
  uint8_t legacy_sectors_per_track;
  edd_params params;
};
static_assert(sizeof(edd_record) == 82);
static_assert(kMaxRecords * sizeof(edd_record) == sizeof(boot_protocol::boot_params::eddbuf));

// Fills record for drive; false when the drive has no extensions.
bool probe_edd_drive(uint8_t drive, edd_record &record) {
  memset(&record, 0, sizeof(record));
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x41;
  in.bx = kExtensionsMagic;
  in.dl = drive;
  setup_bios_call(0x13, &in, &out);
  if (carry(out) || out.bx != kExtensionsAnswer) return false;
  record.device = drive;
  record.version = out.ah;
  record.interface_support = out.cx;

  init_regs(in);
  in.ah = 0x48;
  in.dl = drive;
  in.si = segment_offset(&record.params);
  record.params.length = sizeof(record.params);
  setup_bios_call(0x13, &in, nullptr);

  // The legacy geometry only when the BIOS has one: a failed call leaves it 0.
  init_regs(in);
  in.ah = 0x08;
  in.dl = drive;
  in.es = 0;
  setup_bios_call(0x13, &in, &out);
  if (!carry(out)) {
    record.legacy_max_cylinder = static_cast<uint16_t>(out.ch + ((out.cl & 0xC0) << 2));
    record.legacy_max_head = out.dh;
    record.legacy_sectors_per_track = out.cl & 0x3F;
  }
  return true;
}

// The disk signature of drive's boot sector, read into a sector buffer above the setup, below the
// heap's end.
void read_boot_signature(uint8_t drive, const edd_record &record) {
  // A sector shorter than 512 bytes would end before the signature and the boot flag are read.
  const uint16_t reported = record.params.bytes_per_sector;
  const uint16_t sector = reported > kDefaultSectorSize ? reported : kDefaultSectorSize;
  const uintptr_t buffer = (setup_end() + sector - 1) / sector * sector;
  if (buffer + sector > heap_end) return;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer);
  memset(bytes, 0, sector);

  bios_regs in, out;
  init_regs(in);
  in.ax = 0x0201;  // read one sector
  in.cx = 1;       // cylinder 0, sector 1
  in.dh = 0;
  in.dl = drive;
  in.bx = segment_offset(bytes);
  setup_bios_call(0x13, &in, &out);
  if (carry(out)) return;
  const unsigned index = drive - kFirstDrive;
  memcpy(&setup_boot_params.edd_mbr_sig_buffer[index], bytes + kSignatureOffset, sizeof(uint32_t));
  if (bytes[510] == 0x55 && bytes[511] == 0xAA)
    setup_boot_params.edd_mbr_sig_buf_entries = static_cast<uint8_t>(drive - 0x7F);
}

}  // namespace

void query_edd() {
  bool probe = true, read_sectors = true, quiet = !cmdline_readable();
  char value[8];
  if (cmdline_value("edd", value, sizeof(value)) >= 0) {
    if (!strcmp(value, "skipmbr") || !strcmp(value, "skip"))
      read_sectors = false;
    else if (!strcmp(value, "off"))
      probe = false;
  }
  // "edd=off" asks for nothing, not even the message.
  if (!probe) return;
  if (cmdline_flag("quiet") > 0) quiet = true;
  if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");

  edd_record record;
  auto *records = reinterpret_cast<edd_record *>(setup_boot_params.eddbuf);
  for (unsigned i = 0; i < kDriveCount; ++i) {
    const uint8_t drive = static_cast<uint8_t>(kFirstDrive + i);
    if (probe_edd_drive(drive, record) && setup_boot_params.eddbuf_entries < kMaxRecords)
      records[setup_boot_params.eddbuf_entries++] = record;
    if (read_sectors && heap_end) read_boot_signature(drive, record);
  }

  if (!quiet) setup_puts("ok\n");
}

}  // namespace early::setup
