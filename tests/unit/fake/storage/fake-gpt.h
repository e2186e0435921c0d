// GUID partition tables written onto a fake disk in the UEFI 2.10 section 5.3 layout: the primary
// header at LBA 1 with its entry array from LBA 2, the backup entry array just before the last
// block and the backup header in the last block. Tests then break what they want to see handled:
// rewrite a header with or without a fresh checksum, or change entry bytes after the fact.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/media/gpt.h"
#include "fake/storage/fake-block-io.h"

namespace fake {

struct GptPartition {
  EFI_GUID type;
  EFI_GUID unique;
  EFI_LBA first;
  EFI_LBA last;  // inclusive
};

struct Gpt {
  // Entry i of the array; the entries after them are unused (all zero).
  std::vector<GptPartition> partitions;
  uint32_t entry_count = 128;
  uint32_t entry_size = 128;
};

// Writes both copies of the table, each header with its own MyLBA, AlternateLBA and
// PartitionEntryLBA and correct checksums.
void write_gpt(Disk &disk, const Gpt &gpt);

// The entry array of gpt as it lies on the disk.
std::vector<uint8_t> gpt_entry_array(const Gpt &gpt);

// The header at lba, to change and write back.
EFI_PARTITION_TABLE_HEADER read_gpt_header(Disk &disk, EFI_LBA lba);
// Writes h at the start of block lba; with fix_crc its Header.CRC32 is computed afresh over
// HeaderSize bytes (at most the block) first.
void write_gpt_header(Disk &disk, EFI_LBA lba, EFI_PARTITION_TABLE_HEADER h, bool fix_crc = true);

// The blocks an entry array of gpt takes.
uint64_t gpt_entry_blocks(const Disk &disk, const Gpt &gpt);

// A disk with a GPT on a SATA path (a data partition in entry 0, the ESP in entry 1, 128 entries)
// and the firmware's handles for the disk and both partitions, as on a machine whose image was
// loaded from that ESP. Needs the live firmware.
struct GptDisk {
  static constexpr EFI_GUID kDataType = {0x8da63339, 0x0007, 0x60c0, {0xc4, 0x36, 0x08, 0x3a, 0xc8, 0x23, 0x09, 0x08}};
  static constexpr EFI_GUID kDataUnique = {0x3f1d2a4b, 0x11aa, 0x4c3e, {0x9d, 0x01, 0x6a, 0x5b, 0x2c, 0x7e, 0x10, 0x01}};
  static constexpr EFI_GUID kEspUnique = {0x7b3e9c21, 0x5d4f, 0x4a8b, {0xb1, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82}};

  // need_connect: the partition handles appear only once the disk is connected.
  explicit GptDisk(uint32_t block_size = 512, uint64_t block_count = 4096, bool need_connect = false);

  Disk disk;
  Gpt gpt;
  EFI_HANDLE disk_handle;
  EFI_HANDLE data_handle;
  EFI_HANDLE esp_handle;

  const GptPartition &esp() const { return gpt.partitions[1]; }
  // The node the firmware's partition driver gave the ESP.
  HARDDRIVE_DEVICE_PATH esp_node() const;
  EFI_BLOCK_IO_PROTOCOL *block_io() const;
  EFI_LBA backup_entries_lba() const { return disk.media.LastBlock - gpt_entry_blocks(disk, gpt); }
};

// The path of the disk GptDisk makes: PCI device 1F.2, SATA port 0.
DevicePath sata_disk_path();

// CRC-32 as the firmware's CalculateCrc32 gives it; 0 for no bytes.
uint32_t gpt_crc32(const void *data, size_t size);


}  // namespace fake
