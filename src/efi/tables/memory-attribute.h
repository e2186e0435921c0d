// The Memory Attribute protocol (UEFI 2.10 section 37.7): page attributes of memory the caller owns.
#pragma once

#include "efi/efi.h"

// Memory attribute bits (UEFI 2.10 section 7.2, EFI_MEMORY_DESCRIPTOR.Attribute).
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ULL;
// XP and RO restrict access instead of choosing a cache mode: XP forbids instruction fetches and
// RO forbids writes. They are separate bits that combine with OR, so read-only, non-executable
// data is 0x4000 | 0x20000 = 0x24000.
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ULL;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ULL;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ULL;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ULL;  // specific-purpose ("soft-reserved")
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x0000000000100000ULL;

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 *Attributes);
  // Adds the bits given in Attributes and leaves the others as they are. Making a page executable
  // therefore takes ClearMemoryAttributes with XP; a call here that merely omits XP changes
  // nothing about it.
  EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Attributes);
  EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
};
// The firmware fills this table, so slot order is binary interface: three 8-byte pointers, the
// last at 0x10.
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 0x10);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 0x18);

inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
