// Arbitrary bytes as a GPT disk: the header checks, the entry-array read and the entry scan of one
// copy (try_gpt), and the whole search through the copies (partition_open), must stay inside what
// they read, read only whole blocks at the alignment the medium asks for, free what they allocate,
// and never trip an assertion.
//
// The first byte shapes the medium: bit 0 picks 4 KiB blocks over 512-byte ones, bits 2-3 the
// IoAlign (none, 8, 512, 4096), and bit 1 has the harness make the checksums of both headers right
// (where their fields leave that possible), so that the entry scan is reached as often as the
// checks before it. The rest is XORed onto a disk that holds a sound GPT (an ESP in entry 1 of
// four), so that every disk content can be reached and the short inputs are the nearly sound ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/files/part-discovery.h"
#include "efi/media/gpt.h"
#include "fake/storage/fake-block-io.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/storage/fake-gpt.h"

namespace {

constexpr uint32_t kIoAligns[] = {0, 8, 512, 4096};
constexpr size_t kDiskBytes = 64 * 1024;

// The checksums a well-made table would have, for a header whose sizes allow them.
void repair_checksums(fake::Disk &disk, EFI_LBA lba) {
  EFI_PARTITION_TABLE_HEADER h = fake::read_gpt_header(disk, lba);
  uint64_t entries = uint64_t{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
  if (entries > 0 && entries <= (4u << 20) && h.PartitionEntryLBA < disk.block_count() &&
      entries <= (disk.block_count() - h.PartitionEntryLBA) * disk.block_size())
    h.PartitionEntryArrayCRC32 = fake::gpt_crc32(disk.block(h.PartitionEntryLBA), entries);
  if (h.Header.HeaderSize >= sizeof(h) && h.Header.HeaderSize <= 512) {
    // The header's own block may be followed by more bytes of the input, which the checksum covers.
    std::vector<uint8_t> block(disk.block(lba), disk.block(lba) + disk.block_size());
    std::memcpy(block.data(), &h, sizeof(h));
    std::memset(block.data() + offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32), 0, 4);
    if (h.Header.HeaderSize <= block.size()) h.Header.CRC32 = fake::gpt_crc32(block.data(), h.Header.HeaderSize);
    std::memcpy(disk.block(lba), &h, sizeof(h));
  }
}

// Every read the code under test made was one the protocol allows in form.
void check_reads(const fake::Disk &disk) {
  for (const fake::BlockReadCall &r : disk.reads) {
    if (r.size % disk.block_size() != 0) __builtin_trap();
    if (disk.media.IoAlign > 1 && reinterpret_cast<uintptr_t>(r.buffer) % disk.media.IoAlign != 0) __builtin_trap();
    if (r.media_id != fake::Disk::kMediaId) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint32_t block_size = flags & 1 ? 4096 : 512;

  fake::Firmware fw;
  fake::Disk disk(block_size, kDiskBytes / block_size);
  disk.media.IoAlign = kIoAligns[(flags >> 2) & 3];
  fake::Gpt gpt;
  gpt.entry_count = 4;
  gpt.partitions = {{fake::GptDisk::kDataType, fake::GptDisk::kDataUnique, 4, 5},
                    {EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, fake::GptDisk::kEspUnique, 6, 9}};
  fake::write_gpt(disk, gpt);
  for (size_t i = 1; i < size && i - 1 < disk.bytes.size(); i++) disk.bytes[i - 1] ^= data[i];
  if (flags & 2) {
    repair_checksums(disk, 1);
    repair_checksums(disk, disk.media.LastBlock);
  }
  disk.install(fake::sata_disk_path());
  auto *block_io = static_cast<EFI_BLOCK_IO_PROTOCOL *>(fw.protocols.find(disk.handle(), EFI_BLOCK_IO_PROTOCOL_GUID));

  const EFI_GUID esp = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
  EFI_LBA backup = 0;
  HARDDRIVE_DEVICE_PATH node = {};
  EFI_STATUS primary = stub::try_gpt(&esp, block_io, 1, &backup, &node);
  if (primary == EFI_SUCCESS &&
      (node.PartitionNumber < 1 || node.PartitionNumber > stub::kGptEntriesMax ||
       (node.PartitionSize == 0 && node.PartitionStart != 0) ||
       device_path_node_length(&node.Header) != sizeof(HARDDRIVE_DEVICE_PATH)))
    __builtin_trap();
  HARDDRIVE_DEVICE_PATH other;
  (void)stub::try_gpt(&esp, block_io, backup, nullptr, &other);
  (void)stub::try_gpt(&esp, block_io, disk.media.LastBlock, nullptr, &other);
  check_reads(disk);

  // The firmware's handles: the partition the primary table names, when it names one, and the
  // image's own device on the disk. A primary copy that names the ESP must lead to its handle.
  EFI_HANDLE esp_handle = primary == EFI_SUCCESS ? disk.add_partition(node) : nullptr;
  EFI_HANDLE device = disk.add_partition(fake::gpt_partition_node(77, 1, 1, fake::GptDisk::kDataUnique));
  EFI_HANDLE found = nullptr;
  bool opened = stub::partition_open(&esp, device, &found);
  if (primary == EFI_SUCCESS && (!opened || found != esp_handle)) __builtin_trap();
  check_reads(disk);

  if (!fw.memory_problems().empty()) __builtin_trap();
  return 0;
}
