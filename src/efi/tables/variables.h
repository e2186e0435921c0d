// Vendor GUIDs of the firmware variables the deliverables read and write. The attribute bits are
// beside GetVariable and SetVariable in system-table.h.
#pragma once

#include "efi/efi.h"

// UEFI 2.10 section 3.3: SecureBoot, SetupMode and the other architectural variables.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// The boot-loader interface: the Loader* variables a boot manager sets and the Stub* variables the
// boot stub sets, for the booted system to read at runtime.
inline constexpr EFI_GUID LOADER_VARIABLE_GUID = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

// TCG Platform Reset Attack Mitigation 1.10: MemoryOverwriteRequestControl, one byte whose bit 0
// asks the firmware to clear memory on the next reset.
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};
