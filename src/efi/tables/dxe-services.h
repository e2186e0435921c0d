// The DXE services table (UEFI Platform Initialization specification 1.7, volume 2, section 9.1),
// reached through the configuration table: the global coherency domain (GCD) memory-space calls.
#pragma once

#include "efi/efi.h"

// PI volume 2, section 7.2.4, EFI_GCD_MEMORY_TYPE.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

// Members after SetMemorySpaceAttributes are not called by this system; they stay opaque slots so
// that the table keeps its published size.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *AddMemorySpace)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                     UINT64 Length, UINT64 Capabilities);
  void *AllocateMemorySpace;
  EFI_STATUS(EFIAPI *FreeMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI *RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
  EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
  EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  void *GetMemorySpaceMap;
  void *AddIoSpace;
  void *AllocateIoSpace;
  void *FreeIoSpace;
  void *RemoveIoSpace;
  void *GetIoSpaceDescriptor;
  void *GetIoSpaceMap;
  void *Dispatch;
  void *Schedule;
  void *Trust;
  void *ProcessFirmwareVolume;
  void *SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8);

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;  // "DXE_SERV"
