// The two firmware services of Apple machines that the kernel image's EFI entry stub uses. No
// public header describes them; this is the layer of this system, written from what the stub needs
// of them: the calls, their arguments and their results.
#pragma once

#include "efi/efi.h"

// Device properties: the firmware's blob of properties for the kernel proper, fetched whole. Only
// Version 0x10000 is understood. Version is as wide as a firmware UINTN (4 bytes on 32-bit
// firmware). GetAll is the fifth member; the three before it (single-property access) are not used.
struct APPLE_PROPERTIES_PROTOCOL {
  UINTN Version;
  void *GetProperty;
  void *SetProperty;
  void *RemoveProperty;
  // Copies the blob into Buffer when *Size is large enough; otherwise sets *Size to the blob's
  // length and returns EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI *GetAll)(APPLE_PROPERTIES_PROTOCOL *This, void *Buffer, UINT32 *Size);
};
static_assert(offsetof(APPLE_PROPERTIES_PROTOCOL, GetAll) == 0x20);

inline constexpr UINTN APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

inline constexpr EFI_GUID APPLE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

// The operating-system announcement: the firmware keeps hardware (a second graphics device) powered
// for the operating system it is told about. The members take the text alone, without This.
// Version 1 has SetOsVersion only; version 2 and later also SetOsVendor.
struct APPLE_SET_OS_PROTOCOL {
  UINT64 Version;
  EFI_STATUS(EFIAPI *SetOsVersion)(const CHAR8 *Version);
  EFI_STATUS(EFIAPI *SetOsVendor)(const CHAR8 *Vendor);
};
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVersion) == 8);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVendor) == 16);

inline constexpr EFI_GUID APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
