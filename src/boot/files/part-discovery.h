// Finding a partition of a given type, the EFI System Partition above all, on the disk a device
// lives on, by reading that disk's GUID partition table. The firmware's own partition handles are
// found again by the hard-drive node the table describes, so that a volume can be opened on them.
//
// Everything read from the disk is outside data: headers and entries are checked before use, and
// no size from the medium halts the machine.
#pragma once

#include "efi/media/block-io.h"
#include "efi/efi.h"
#include "efi/media/media-device-path.h"

namespace stub {

// GPT headers carry at most this many entries of at most this many bytes; the entry array is read
// in one piece.
inline constexpr UINT32 kGptEntriesMax = 1024;
inline constexpr UINT32 kGptEntrySizeMax = 4096;
// The part of the header block that holds the header.
inline constexpr UINT32 kGptHeaderReadSize = 512;

// Reads the GPT header at lba of the disk behind block_io and, when it and its entry array are
// sound, describes in *ret_node the first entry of partition type `type` whose EndingLBA is not
// below its StartingLBA. With ret_backup_lba the header's AlternateLBA is stored there as soon as
// the header block was read, before any check.
//
// EFI_NOT_FOUND: the header failed a check, or the table has no such entry (no other copy of the
// table is worth trying then). EFI_CRC_ERROR: the entry array does not match its checksum. Any
// other failure is the medium's (a read error, a medium that cannot be read in whole blocks) or
// the pool's; another copy of the table may still be good.
EFI_STATUS try_gpt(const EFI_GUID *type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_backup_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node);

// The handle of the first partition of partition type `type` on the disk that device lies on, in
// *ret_partition. Tries the primary GPT header, then the backup its AlternateLBA names, then the
// disk's last block. False when any step fails: device has no hard-drive node on its path, the
// disk cannot be found or read, no copy of the table names such a partition, or the firmware has no
// partition handle for it.
bool partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition);

}  // namespace stub
