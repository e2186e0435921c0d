/*
 * Keeps a disk image in memory and answers Block I/O calls from it. The disk and its partitions
 * each have an Interface with their own media and first block, and all reads end in
 * Disk::read_blocks, which adds that first block to reach the shared image. install must run
 * before add_partition, because a partition's path is built from the disk's. Partition handles get
 * their protocols either at once or from a recursive ConnectController, which finds the disk
 * through the live_disks list.
 */
#include "fake/storage/fake-block-io.h"

#include <algorithm>
#include <cstring>

#include "fake/firmware/fake-firmware.h"
#include "fake/firmware/fake-protocols.h"

namespace fake {

namespace {

// ConnectController reaches the disk through its handle.
std::vector<Disk *> live_disks;

// Valid because protocol is the first member of Interface, so both have the same address.
Disk::Interface *interface_of(EFI_BLOCK_IO_PROTOCOL *self) { return reinterpret_cast<Disk::Interface *>(self); }

EFI_STATUS EFIAPI reset_entry(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI read_blocks_entry(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                                    void *buffer) {
  Disk::Interface *itf = interface_of(self);
  return itf->owner->read_blocks(*itf, media_id, lba, size, buffer);
}

// The disk is read-only to the stub, which never writes blocks.
EFI_STATUS EFIAPI write_blocks_entry(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, const void *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI flush_blocks_entry(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI connect_controller_entry(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                           BOOLEAN recursive) {
  for (Disk *disk : live_disks)
    if (disk->handle() == controller) return disk->connect(recursive);
  // No driver of the fake manages anything else.
  return EFI_NOT_FOUND;
}

Disk::Interface make_interface(Disk *owner, EFI_BLOCK_IO_MEDIA *media, EFI_LBA first) {
  return {
      .protocol = {.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3,
                   .Media = media,
                   .Reset = reset_entry,
                   .ReadBlocks = read_blocks_entry,
                   .WriteBlocks = write_blocks_entry,
                   .FlushBlocks = flush_blocks_entry},
      .owner = owner,
      .media = media,
      .first = first,
  };
}

}  // namespace

Disk::Disk(uint32_t block_size, uint64_t block_count) : bytes(block_size * block_count) {
  media = {.MediaId = kMediaId,
           .RemovableMedia = FALSE,
           .MediaPresent = TRUE,
           .LogicalPartition = FALSE,
           .ReadOnly = FALSE,
           .WriteCaching = FALSE,
           .BlockSize = block_size,
           .IoAlign = 0,
           .LastBlock = block_count - 1,
           .LowestAlignedLba = 0,
           .LogicalBlocksPerPhysicalBlock = 1,
           .OptimalTransferLengthGranularity = 0};
  // The interface points at the media member, so a test's later change to media is seen by the
  // next read. It also ties the interface to this object's address.
  itf_ = make_interface(this, &media, 0);
  live_disks.push_back(this);
}

// Takes the disk off the list so that a later ConnectController does not follow a dangling
// pointer.
Disk::~Disk() { std::erase(live_disks, this); }

uint8_t *Disk::block(EFI_LBA lba) { return bytes.data() + lba * media.BlockSize; }

void Disk::write(EFI_LBA lba, const void *data, size_t size) {
  // Data that runs past the end of the image is cut off: on a disk of 10 blocks of 512 bytes, 1000
  // bytes written at block 9 store the first 512.
  std::memcpy(block(lba), data, std::min(size, bytes.size() - lba * media.BlockSize));
}

std::vector<EFI_LBA> Disk::read_lbas() const {
  std::vector<EFI_LBA> lbas;
  for (const BlockReadCall &r : reads) lbas.push_back(r.lba);
  return lbas;
}

EFI_HANDLE Disk::install(const DevicePath &path) {
  Firmware &fw = current();
  // The protocol is installed as a pointer to these bytes, so they are kept in the object and must
  // not change size while it is installed.
  path_ = path.bytes();
  handle_ = fw.protocols.install(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &itf_.protocol);
  fw.protocols.install(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data());
  fw.boot_services.ConnectController = connect_controller_entry;
  return handle_;
}

EFI_HANDLE Disk::add_partition(const HARDDRIVE_DEVICE_PATH &node) {
  auto p = std::make_unique<Partition>();
  // A copy taken now: later changes to the disk's media do not reach this partition.
  p->media = media;
  p->media.LogicalPartition = TRUE;
  // Partition blocks are numbered from 0, so a PartitionSize of 100 gives a LastBlock of 99.
  p->media.LastBlock = node.PartitionSize - 1;
  p->itf = make_interface(this, &p->media, node.PartitionStart);
  // The disk's path without its end node (install's path ends with one), then the partition's node
  // and the end.
  p->path.assign(path_.begin(), path_.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  const auto *n = reinterpret_cast<const uint8_t *>(&node);
  p->path.insert(p->path.end(), n, n + sizeof(node));
  DevicePath end;
  end.end();
  p->path.insert(p->path.end(), end.bytes().begin(), end.bytes().end());
  // The handle exists without protocols until connect_partition installs them.
  p->handle = current().protocols.new_handle();
  p->connected = false;
  if (!partitions_need_connect) connect_partition(*p);
  // Held by unique_ptr because the installed interface points into the Partition, whose address
  // must survive growth of the vector.
  partitions_.push_back(std::move(p));
  return partitions_.back()->handle;
}

std::vector<uint8_t> Disk::partition_path(EFI_HANDLE partition) const {
  for (const auto &p : partitions_)
    if (p->handle == partition) return p->path;
  // An unknown handle gives an empty path.
  return {};
}

void Disk::connect_partition(Partition &p) {
  // Makes repeated recursive connections harmless; the protocols are installed once per partition.
  if (p.connected) return;
  ProtocolDatabase &db = current().protocols;
  db.install(p.handle, EFI_BLOCK_IO_PROTOCOL_GUID, &p.itf.protocol);
  db.install(p.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, p.path.data());
  p.connected = true;
}

EFI_STATUS Disk::connect(bool recursive) {
  connect_calls.push_back(recursive);
  // Partitions are children of the disk's children (its partition driver), so only a recursive
  // connection reaches them.
  if (recursive)
    for (auto &p : partitions_) connect_partition(*p);
  return EFI_SUCCESS;
}

EFI_STATUS Disk::read_blocks(const Interface &itf, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer) {
  const EFI_BLOCK_IO_MEDIA &m = *itf.media;
  // A zero BlockSize set by a test would divide by zero here; it is reported as a bad buffer size
  // below.
  const uint64_t blocks = m.BlockSize ? size / m.BlockSize : 0;
  EFI_STATUS status = EFI_SUCCESS;
  // The first rule broken decides the status, so a missing medium hides a wrong media id. The
  // range test subtracts instead of adding, so a huge block count cannot wrap around: with
  // LastBlock 99 and lba 98, two blocks pass and three fail. A size of zero still needs a valid
  // lba and a buffer.
  if (!m.MediaPresent)
    status = EFI_NO_MEDIA;
  else if (media_id != m.MediaId)
    status = EFI_MEDIA_CHANGED;
  else if (m.BlockSize == 0 || size % m.BlockSize != 0)
    status = EFI_BAD_BUFFER_SIZE;
  else if (!buffer || (m.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % m.IoAlign != 0))
    status = EFI_INVALID_PARAMETER;
  else if (lba > m.LastBlock || blocks > m.LastBlock - lba + 1)
    status = EFI_INVALID_PARAMETER;
  else
    for (uint64_t i = 0; i < blocks && status == EFI_SUCCESS; i++) {
      // Errors are keyed by disk block: block 3 of a partition that starts at 2048 looks up 2051.
      // The lowest failing block decides the status.
      auto it = read_errors.find(itf.first + lba + i);
      if (it != read_errors.end()) status = it->second;
    }
  // A partition may claim blocks past the disk's end.
  if (status == EFI_SUCCESS && itf.first + lba + blocks > block_count()) status = EFI_DEVICE_ERROR;
  // Copies after every check has passed, so a failed read leaves the buffer untouched.
  if (status == EFI_SUCCESS && size > 0) std::memcpy(buffer, block(itf.first + lba), size);
  // Failed reads are logged as well, with their status.
  reads.push_back({.media_id = media_id, .lba = itf.first + lba, .size = size, .buffer = buffer, .status = status});
  return status;
}

HARDDRIVE_DEVICE_PATH gpt_partition_node(uint32_t number, EFI_LBA start, EFI_LBA size, const EFI_GUID &unique) {
  HARDDRIVE_DEVICE_PATH node = {
      .Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}},
      .PartitionNumber = number,
      .PartitionStart = start,
      .PartitionSize = size,
      .Signature = {},
      .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
      .SignatureType = SIGNATURE_TYPE_GUID,
  };
  // The GUID is copied in its memory layout and fills the 16-byte Signature.
  std::memcpy(node.Signature, &unique, sizeof(unique));
  return node;
}

}  // namespace fake
