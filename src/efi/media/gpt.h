// GUID partition table layouts (UEFI 2.10 section 5.3). All fields are little-endian; LBAs count
// blocks of the medium's BlockSize. The header is byte-packed (92 bytes, no tail padding) and lies
// at the start of its block; the entry array is SizeOfPartitionEntry bytes an entry.
#pragma once

#include "efi/media/block-io.h"
#include "efi/efi.h"

inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ULL;  // "EFI PART"
inline constexpr UINT32 EFI_PTAB_REVISION = 0x00010000;              // 1.0
inline constexpr EFI_LBA PRIMARY_PART_HEADER_LBA = 1;

// Header.CRC32 covers Header.HeaderSize bytes with the field itself taken as 0.
struct __attribute__((packed)) EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, Header.Revision) == 8);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, Header.HeaderSize) == 12);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32) == 16);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) == 84);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);

// The first 128 bytes of every entry; a larger SizeOfPartitionEntry leaves reserved bytes after it.
// An unused entry has a zero PartitionTypeGUID.
struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  EFI_LBA EndingLBA;  // inclusive
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(offsetof(EFI_PARTITION_ENTRY, UniquePartitionGUID) == 16);
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(offsetof(EFI_PARTITION_ENTRY, PartitionName) == 56);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

// Section 5.3.3, table 5.7: the EFI System Partition.
inline constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
