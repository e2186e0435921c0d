// Media device-path nodes beyond the vendor and file-path nodes of device-path.h (UEFI 2.10 section
// 10.3.5). Like every node they are byte-packed and may lie at any alignment: read them by copying.
#pragma once

#include "efi/media/device-path.h"
#include "efi/efi.h"

// Section 10.3.5.1: one partition of a disk. Signature is the partition's unique GUID on a GPT disk
// (in the GUID byte order), the 32-bit disk signature at its start on an MBR disk.
struct __attribute__((packed)) HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;

inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;
