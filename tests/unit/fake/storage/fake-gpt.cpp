/*
 * Lays GUID partition tables out as bytes and stores them in a fake disk's blocks. write_gpt turns
 * the partitions into one entry array, checksums it, and stores that same array twice, each copy
 * with a header that write_gpt_header seals with its own checksum. GptDisk builds on this: it
 * picks a layout from the block count, writes the table, then installs handles for the disk and
 * both partitions. Checksums come from the current firmware's boot services, so a live firmware
 * must exist before a table is written.
 */
#include "fake/storage/fake-gpt.h"

#include <algorithm>
#include <cstring>

#include "fake/firmware/fake-firmware.h"

namespace fake {

uint32_t gpt_crc32(const void *data, size_t size) {
  UINT32 crc = 0;
  if (size > 0) current().boot_services.CalculateCrc32(data, size, &crc);
  return crc;
}

std::vector<uint8_t> gpt_entry_array(const Gpt &gpt) {
  std::vector<uint8_t> array(size_t{gpt.entry_count} * gpt.entry_size);
  // Partitions beyond entry_count are dropped, since the array has no room for them.
  for (size_t i = 0; i < gpt.partitions.size() && i < gpt.entry_count; i++) {
    const GptPartition &p = gpt.partitions[i];
    EFI_PARTITION_ENTRY e = {};
    e.PartitionTypeGUID = p.type;
    e.UniquePartitionGUID = p.unique;
    e.StartingLBA = p.first;
    e.EndingLBA = p.last;
    // Entries are entry_size apart, whatever the struct's size: a smaller entry_size cuts the
    // record short, a larger one leaves zeros after it.
    std::memcpy(array.data() + i * gpt.entry_size, &e, std::min<size_t>(sizeof(e), gpt.entry_size));
  }
  return array;
}

uint64_t gpt_entry_blocks(const Disk &disk, const Gpt &gpt) {
  uint64_t bytes = uint64_t{gpt.entry_count} * gpt.entry_size;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which take 32 blocks of
  // 512 or 4 of 4096.
  return (bytes + disk.block_size() - 1) / disk.block_size();
}

EFI_PARTITION_TABLE_HEADER read_gpt_header(Disk &disk, EFI_LBA lba) {
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, disk.block(lba), sizeof(h));
  return h;
}

void write_gpt_header(Disk &disk, EFI_LBA lba, EFI_PARTITION_TABLE_HEADER h, bool fix_crc) {
  uint8_t *block = disk.block(lba);
  std::memset(block, 0, disk.block_size());
  std::memcpy(block, &h, sizeof(h));
  if (!fix_crc) return;
  // The checksum is defined over the header with its own CRC32 field zero, so the block is stored
  // that way first, summed, then stored again with the result.
  h.Header.CRC32 = 0;
  std::memcpy(block, &h, sizeof(h));
  h.Header.CRC32 = gpt_crc32(block, std::min<size_t>(h.Header.HeaderSize, disk.block_size()));
  std::memcpy(block, &h, sizeof(h));
}

void write_gpt(Disk &disk, const Gpt &gpt) {
  const std::vector<uint8_t> array = gpt_entry_array(gpt);
  const EFI_LBA last = disk.media.LastBlock;
  const uint64_t entry_blocks = gpt_entry_blocks(disk, gpt);
  // The subtraction is unsigned, so the disk must be larger than both arrays and headers. With
  // LastBlock 4095 and 32 entry blocks, the backup array starts at 4063 and the usable range is 34
  // to 4062.
  const EFI_LBA primary_entries = 2, backup_entries = last - entry_blocks;

  EFI_PARTITION_TABLE_HEADER h = {};
  h.Header = {.Signature = EFI_PTAB_HEADER_ID,
              .Revision = EFI_PTAB_REVISION,
              .HeaderSize = sizeof(EFI_PARTITION_TABLE_HEADER),
              .CRC32 = 0,
              .Reserved = 0};
  h.FirstUsableLBA = primary_entries + entry_blocks;
  h.LastUsableLBA = backup_entries - 1;
  h.DiskGUID = {0x5ee0d15c, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  h.NumberOfPartitionEntries = gpt.entry_count;
  h.SizeOfPartitionEntry = gpt.entry_size;
  h.PartitionEntryArrayCRC32 = gpt_crc32(array.data(), array.size());

  disk.write(primary_entries, array.data(), array.size());
  // Just these three fields differ between the copies. write_gpt_header takes h by value, so its
  // checksum never reaches the h reused for the backup.
  h.MyLBA = PRIMARY_PART_HEADER_LBA;
  h.AlternateLBA = last;
  h.PartitionEntryLBA = primary_entries;
  write_gpt_header(disk, PRIMARY_PART_HEADER_LBA, h);

  disk.write(backup_entries, array.data(), array.size());
  h.MyLBA = last;
  h.AlternateLBA = PRIMARY_PART_HEADER_LBA;
  h.PartitionEntryLBA = backup_entries;
  write_gpt_header(disk, last, h);
}

DevicePath sata_disk_path() {
  DevicePath path;
  path.node(ACPI_DEVICE_PATH, 1, {0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0})  // PciRoot(0)
      .node(HARDWARE_DEVICE_PATH, 1, {0x02, 0x1f})                     // Pci(0x1F,0x2)
      .node(MESSAGING_DEVICE_PATH, 0x12, {0, 0, 0xff, 0xff, 0, 0})      // Sata(0,0xFFFF,0)
      .end();
  return path;
}

GptDisk::GptDisk(uint32_t block_size, uint64_t block_count, bool need_connect) : disk(block_size, block_count) {
  // With 4096 blocks the data partition spans 512 to 1023 and the ESP 1024 to 3071. A much smaller
  // disk would push the data partition's start into the primary entry array.
  const EFI_LBA quarter = block_count / 4;
  gpt.partitions = {{kDataType, kDataUnique, quarter / 2, quarter - 1},
                    {EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, kEspUnique, quarter, 3 * quarter - 1}};
  write_gpt(disk, gpt);
  disk.partitions_need_connect = need_connect;
  disk_handle = disk.install(sata_disk_path());
  const GptPartition &data = gpt.partitions[0];
  // Partition numbers count from 1, so entry 0 is number 1. Because last is inclusive, the size is
  // last - first + 1, here 1023 - 512 + 1 = 512 blocks.
  data_handle = disk.add_partition(gpt_partition_node(1, data.first, data.last - data.first + 1, data.unique));
  esp_handle = disk.add_partition(esp_node());
}

HARDDRIVE_DEVICE_PATH GptDisk::esp_node() const {
  return gpt_partition_node(2, esp().first, esp().last - esp().first + 1, esp().unique);
}

EFI_BLOCK_IO_PROTOCOL *GptDisk::block_io() const {
  return static_cast<EFI_BLOCK_IO_PROTOCOL *>(current().protocols.find(disk_handle, EFI_BLOCK_IO_PROTOCOL_GUID));
}

}  // namespace fake
