#include "boot/files/part-discovery.h"

#include "boot/files/device-path-util.h"
#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/util.h"
#include "efi/media/gpt.h"

namespace stub {

namespace {

constexpr UINT32 kGptEntrySizeUnit = sizeof(EFI_PARTITION_ENTRY);

// Pool memory that ReadBlocks accepts: whole blocks of the medium, at the alignment it asks for.
// The pool promises 8-byte alignment only, so a larger IoAlign is met inside a larger allocation;
// the owner keeps the allocation's own address for FreePool.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  ~BlockBuffer() { free(allocation_); }
  BlockBuffer(const BlockBuffer &) = delete;
  BlockBuffer &operator=(const BlockBuffer &) = delete;

  // Reads the blocks from lba on that hold at least size bytes, into zeroed memory first. The
  // sizes come from the medium, so nothing here halts: a geometry ReadBlocks could not serve is
  // EFI_UNSUPPORTED, a pool too small EFI_OUT_OF_RESOURCES, a failed read its own status.
  EFI_STATUS read(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, size_t size) {
    ASSERT(!allocation_);
    const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
    if (!media || media->BlockSize == 0) return EFI_UNSUPPORTED;
    size_t align = media->IoAlign > 1 ? media->IoAlign : 1;
    if ((align & (align - 1)) != 0) return EFI_UNSUPPORTED;

    size_t blocks = size / media->BlockSize + (size % media->BlockSize != 0 ? 1 : 0);
    size_t whole, allocation;
    if (__builtin_mul_overflow(blocks, size_t{media->BlockSize}, &whole) ||
        __builtin_add_overflow(whole, align - 1, &allocation))
      return EFI_UNSUPPORTED;

    void *p;
    if (BS->AllocatePool(EfiLoaderData, allocation, &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    allocation_ = p;
    data_ = reinterpret_cast<uint8_t *>(align_up(reinterpret_cast<uintptr_t>(p), align));
    memset(data_, 0, whole);
    return block_io->ReadBlocks(block_io, media->MediaId, lba, whole, data_);
  }

  uint8_t *data() const { return data_; }

 private:
  void *allocation_ = nullptr;
  uint8_t *data_ = nullptr;
};

// The header checksum over HeaderSize bytes of the header block, its own field taken as 0 and put
// back afterwards.
bool header_checksum_matches(uint8_t *block, const EFI_PARTITION_TABLE_HEADER &h) {
  constexpr size_t kField = offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32);
  UINT32 saved;
  memcpy(&saved, block + kField, sizeof(saved));
  memset(block + kField, 0, sizeof(saved));
  UINT32 crc = 0;
  EFI_STATUS err = BS->CalculateCrc32(block, h.Header.HeaderSize, &crc);
  memcpy(block + kField, &saved, sizeof(saved));
  return err == EFI_SUCCESS && crc == h.Header.CRC32;
}

// The checks a header must pass before its entry array is read. SizeOfPartitionEntry is bounded
// from below too (UEFI: 128 x 2^n): a size of 0 would put every entry at the start of an empty
// array.
bool header_is_sound(uint8_t *block, const EFI_PARTITION_TABLE_HEADER &h, EFI_LBA lba, size_t *ret_entries_size) {
  if (h.Header.Signature != EFI_PTAB_HEADER_ID) return false;
  if (h.Header.HeaderSize < sizeof(EFI_PARTITION_TABLE_HEADER) || h.Header.HeaderSize > kGptHeaderReadSize)
    return false;
  if (h.Header.Revision != EFI_PTAB_REVISION) return false;
  if (!header_checksum_matches(block, h)) return false;
  if (h.MyLBA != lba) return false;
  if (h.SizeOfPartitionEntry < kGptEntrySizeUnit || h.SizeOfPartitionEntry % kGptEntrySizeUnit != 0 ||
      h.SizeOfPartitionEntry > kGptEntrySizeMax)
    return false;
  if (h.NumberOfPartitionEntries < 1 || h.NumberOfPartitionEntries > kGptEntriesMax) return false;
  return !__builtin_mul_overflow(size_t{h.NumberOfPartitionEntries}, size_t{h.SizeOfPartitionEntry},
                                 ret_entries_size);
}

HARDDRIVE_DEVICE_PATH hard_drive_node(UINT32 index, const EFI_PARTITION_ENTRY &entry) {
  HARDDRIVE_DEVICE_PATH node = {
      .Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}},
      .PartitionNumber = index + 1,
      .PartitionStart = entry.StartingLBA,
      .PartitionSize = entry.EndingLBA - entry.StartingLBA + 1,
      .Signature = {},
      .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
      .SignatureType = SIGNATURE_TYPE_GUID,
  };
  memcpy(node.Signature, &entry.UniquePartitionGUID, sizeof(node.Signature));
  return node;
}

// The primary header, then the backup it names, then the last block. Only a copy that could not be
// read, or whose entry array fails its checksum, sends the search on to the next copy.
bool find_partition_entry(const EFI_GUID *type, EFI_BLOCK_IO_PROTOCOL *block_io, HARDDRIVE_DEVICE_PATH *ret_node) {
  const EFI_LBA last = block_io->Media->LastBlock;
  EFI_LBA backup = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    EFI_LBA lba;
    if (attempt == 0)
      lba = PRIMARY_PART_HEADER_LBA;
    else if (attempt == 1) {
      if (backup == 0) continue;
      lba = backup;
    } else {
      if (last == backup) return false;
      lba = last;
    }
    EFI_STATUS err = try_gpt(type, block_io, lba, attempt == 0 ? &backup : nullptr, ret_node);
    if (err == EFI_SUCCESS) return true;
    if (err == EFI_NOT_FOUND) return false;
  }
  return false;
}

const EFI_DEVICE_PATH_PROTOCOL *last_hard_drive_node(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; !device_path_is_end(node); node = device_path_next_node(node))
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) found = node;
  return found;
}

// The Block I/O handle of exactly this path. LocateDevicePath settles for the closest handle above
// a path, which for a partition the firmware does not know would be the whole disk.
bool locate_block_device(EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *ret) {
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  EFI_HANDLE handle;
  if (BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle) != EFI_SUCCESS) return false;
  if (!remaining || !device_path_is_end(remaining)) return false;
  *ret = handle;
  return true;
}

}  // namespace

EFI_STATUS try_gpt(const EFI_GUID *type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_backup_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node) {
  ASSERT(block_io);
  ASSERT(type);
  ASSERT(ret_node);

  BlockBuffer header_block;
  EFI_STATUS err = header_block.read(block_io, lba, kGptHeaderReadSize);
  if (err != EFI_SUCCESS) return err;
  EFI_PARTITION_TABLE_HEADER h;
  memcpy(&h, header_block.data(), sizeof(h));
  if (ret_backup_lba) *ret_backup_lba = h.AlternateLBA;

  size_t entries_size;
  if (!header_is_sound(header_block.data(), h, lba, &entries_size)) return EFI_NOT_FOUND;

  BlockBuffer entries;
  err = entries.read(block_io, h.PartitionEntryLBA, entries_size);
  if (err != EFI_SUCCESS) return err;
  UINT32 crc = 0;
  if (BS->CalculateCrc32(entries.data(), entries_size, &crc) != EFI_SUCCESS || crc != h.PartitionEntryArrayCRC32)
    return EFI_CRC_ERROR;

  for (UINT32 i = 0; i < h.NumberOfPartitionEntries; i++) {
    EFI_PARTITION_ENTRY entry;
    memcpy(&entry, entries.data() + size_t{i} * h.SizeOfPartitionEntry, sizeof(entry));
    if (!(entry.PartitionTypeGUID == *type) || entry.EndingLBA < entry.StartingLBA) continue;
    *ret_node = hard_drive_node(i, entry);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

bool partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition) {
  ASSERT(device);
  ASSERT(type);
  ASSERT(ret_partition);

  EFI_DEVICE_PATH_PROTOCOL *path;
  if (BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&path)) != EFI_SUCCESS ||
      !path)
    return false;
  const EFI_DEVICE_PATH_PROTOCOL *partition_node = last_hard_drive_node(path);
  if (!partition_node) return false;

  EFI_HANDLE disk;
  {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> disk_path(device_path_replace_node(path, partition_node, nullptr));
    if (!locate_block_device(disk_path.get(), &disk)) return false;
  }
  // The disk's partition handles may not exist before its drivers are connected. A failure here
  // shows itself below, when the partition cannot be found.
  (void)BS->ConnectController(disk, nullptr, nullptr, TRUE);

  EFI_BLOCK_IO_PROTOCOL *block_io;
  if (BS->HandleProtocol(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&block_io)) != EFI_SUCCESS ||
      !block_io || !block_io->Media)
    return false;
  const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
  if (media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1) return false;

  HARDDRIVE_DEVICE_PATH node;
  if (!find_partition_entry(type, block_io, &node)) return false;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> partition_path(
      device_path_replace_node(path, partition_node, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&node)));
  return locate_block_device(partition_path.get(), ret_partition);
}

}  // namespace stub
