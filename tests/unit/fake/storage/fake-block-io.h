// A fake disk behind the Block I/O protocol (UEFI 2.10 section 13.9): an in-memory image of whole
// blocks whose ReadBlocks keeps the protocol's rules (the media id, whole blocks only, a buffer
// aligned to IoAlign, nothing past LastBlock), with read errors on chosen blocks and a log of every
// read. The disk is installed on a handle with a device path; partitions get handles of their own,
// as the firmware's partition driver makes them, with the disk's path followed by a hard-drive
// node. ConnectController on the disk handle is recorded and, for a disk that asks for it, is what
// makes those partition handles appear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "efi/media/block-io.h"
#include "efi/media/media-device-path.h"
#include "fake/storage/fake-device-path.h"

namespace fake {

struct BlockReadCall {
  UINT32 media_id;
  EFI_LBA lba;  // on the disk: a partition's reads are recorded at their disk address
  UINTN size;
  const void *buffer;
  EFI_STATUS status;
};

class Disk {
 public:
  static constexpr UINT32 kMediaId = 0x5A;

  // A present, fixed medium of block_count blocks of block_size bytes, all zero, without an
  // alignment requirement.
  Disk(uint32_t block_size, uint64_t block_count);
  ~Disk();
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;

  // What the protocol reports; tests may change any of it (a wrong MediaId, an IoAlign, a logical
  // partition, no medium).
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<uint8_t> bytes;
  // A read that touches one of these blocks fails with its status and delivers nothing.
  std::map<EFI_LBA, EFI_STATUS> read_errors;
  std::vector<BlockReadCall> reads;

  uint32_t block_size() const { return media.BlockSize; }
  uint64_t block_count() const { return bytes.size() / media.BlockSize; }
  uint8_t *block(EFI_LBA lba);
  void write(EFI_LBA lba, const void *data, size_t size);
  // The LBAs of the reads made so far, in order.
  std::vector<EFI_LBA> read_lbas() const;

  // Installs the protocol and a copy of path on a new handle in the live firmware; returns it.
  EFI_HANDLE install(const DevicePath &path);
  EFI_HANDLE handle() const { return handle_; }
  const std::vector<uint8_t> &path() const { return path_; }

  // When set, partition handles are made only by ConnectController(disk handle, ..., Recursive).
  bool partitions_need_connect = false;
  std::vector<bool> connect_calls;  // Recursive of each ConnectController on the disk's handle

  // A handle for the partition node describes, under the installed disk: its path is the disk's
  // path, node and the end node, and it carries a Block I/O of its own (LogicalPartition, blocks
  // counted from the partition's start). Returned at once, so that a test can put a file system
  // on it even before it is connected.
  EFI_HANDLE add_partition(const HARDDRIVE_DEVICE_PATH &node);
  // The path add_partition gave the handle.
  std::vector<uint8_t> partition_path(EFI_HANDLE partition) const;

  struct Interface {
    EFI_BLOCK_IO_PROTOCOL protocol;  // first, so that This leads back here
    Disk *owner;
    EFI_BLOCK_IO_MEDIA *media;
    EFI_LBA first;  // disk LBA of the interface's block 0
  };
  EFI_STATUS read_blocks(const Interface &itf, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer);
  EFI_STATUS connect(bool recursive);

 private:
  struct Partition {
    Interface itf;
    EFI_BLOCK_IO_MEDIA media;
    EFI_HANDLE handle;
    std::vector<uint8_t> path;
    bool connected;
  };
  void connect_partition(Partition &p);

  Interface itf_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint8_t> path_;
  std::vector<std::unique_ptr<Partition>> partitions_;
};

// A hard-drive node for a GPT partition: its number (entry index + 1), first block, block count
// and unique GUID, the way the firmware's partition driver writes it.
HARDDRIVE_DEVICE_PATH gpt_partition_node(uint32_t number, EFI_LBA start, EFI_LBA size, const EFI_GUID &unique);

}  // namespace fake
