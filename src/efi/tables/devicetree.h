// Flattened device trees: the blob header (devicetree specification 0.4, section 5.2), the
// structure-block tokens the stub reads, and the firmware's device-tree fix-up protocol
// (EFI_DT_FIXUP_PROTOCOL). The configuration-table GUID lives in protocols.h.
#pragma once

#include "efi/efi.h"

// Every field is a big-endian u32; a tree starts on a 4-byte boundary.
struct FdtHeader {
  UINT32 magic;
  UINT32 totalsize;
  UINT32 off_dt_struct;
  UINT32 off_dt_strings;
  UINT32 off_mem_rsvmap;
  UINT32 version;
  UINT32 last_comp_version;
  UINT32 boot_cpuid_phys;
  UINT32 size_dt_strings;
  UINT32 size_dt_struct;
};
static_assert(offsetof(FdtHeader, totalsize) == 4);
static_assert(offsetof(FdtHeader, off_dt_struct) == 8);
static_assert(offsetof(FdtHeader, off_dt_strings) == 12);
static_assert(offsetof(FdtHeader, size_dt_strings) == 32);
static_assert(offsetof(FdtHeader, size_dt_struct) == 36);
static_assert(sizeof(FdtHeader) == 40);

inline constexpr UINT32 FDT_MAGIC = 0xD00DFEED;

// Structure-block tokens, each one big-endian cell.
inline constexpr UINT32 FDT_BEGIN_NODE = 1;
inline constexpr UINT32 FDT_END_NODE = 2;
inline constexpr UINT32 FDT_PROP = 3;
inline constexpr UINT32 FDT_NOP = 4;
inline constexpr UINT32 FDT_END = 9;

// Lets the firmware complete a tree the loader brings (memory, reservations, board fix-ups) before
// the loader installs it.
inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = {
    0xe617d64c, 0xfe08, 0x46da, {0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00}};

inline constexpr UINT64 EFI_DT_FIXUP_PROTOCOL_REVISION = 0x00010000;

// Fixup flags.
inline constexpr UINT32 EFI_DT_APPLY_FIXUPS = 0x00000001;
inline constexpr UINT32 EFI_DT_RESERVE_MEMORY = 0x00000002;

struct EFI_DT_FIXUP_PROTOCOL;
// Fixes the tree at Fdt up in place within *BufferSize bytes. EFI_BUFFER_TOO_SMALL writes the size
// the fixed-up tree needs back into *BufferSize.
using EFI_DT_FIXUP = EFI_STATUS(EFIAPI *)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, UINTN *BufferSize, UINT32 Flags);
struct EFI_DT_FIXUP_PROTOCOL {
  UINT64 Revision;
  EFI_DT_FIXUP Fixup;
};
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 8);
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 16);
