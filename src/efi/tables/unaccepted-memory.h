// The unaccepted-memory configuration table: which 2 MiB units (or the firmware's own unit size) of
// a confidential guest's memory the guest has still to accept before use. The kernel image's EFI
// entry stub takes over the firmware's table or builds one, marks the memory the final map calls
// unaccepted, and its early-boot environment clears what it accepts; the kernel proper finds the
// rest under the GUID.
#pragma once

#include "efi/efi.h"

// Little-endian, in one pool allocation of EfiACPIReclaimMemory. Bit n of the bitmap (bit n % 8 of
// byte n / 8, the same as bit n % 64 of the little-endian word n / 64) stands for the unit
// [phys_base + n * unit_size, phys_base + (n + 1) * unit_size); a set bit is still unaccepted.
struct unaccepted_memory_table {
  UINT32 version;    // 1; any other value is refused
  UINT32 unit_size;  // bytes per bit
  UINT64 phys_base;  // physical address of the first unit
  UINT64 size;       // bytes of bitmap
  UINT8 bitmap[];
};
static_assert(offsetof(unaccepted_memory_table, unit_size) == 4);
static_assert(offsetof(unaccepted_memory_table, phys_base) == 8);
static_assert(offsetof(unaccepted_memory_table, size) == 16);
static_assert(offsetof(unaccepted_memory_table, bitmap) == 24);

inline constexpr UINT32 kUnacceptedTableVersion = 1;

// Why a firmware's table with this version and unit size cannot be used, as a line of text (its
// "\n" included), or null when it can: a version other than 1 is unknown, and units of no size
// describe nothing that could be accepted, so the unaccepted memory behind them would go unnoticed.
// The EFI entry stub and the early-boot environment both refuse such a table with this line.
constexpr const char *unaccepted_table_fault(UINT32 version, UINT32 unit_size) {
  if (version != kUnacceptedTableVersion) return "Unknown version of unaccepted memory table\n";
  if (unit_size == 0) return "Unaccepted memory table with a unit size of 0\n";
  return nullptr;
}

inline constexpr EFI_GUID UNACCEPTED_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
