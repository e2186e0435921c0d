// What the test kernel reports about what it was handed. Each reporter writes key=value lines.
#pragma once

#include "boot-protocol/bootparam.h"
#include "boot-protocol/setup-data.h"

namespace test_kernel {

// The longest command line any reporter reads.
inline constexpr size_t kMaxCommandLine = 4096;

// Loads the kernel's own identity map of the first 4 GiB (everything the report reads lies there),
// once report_paging has looked at the translation the loader left.
void map_low_memory();

// Setup-header fields, the command line, efi_info, the e820 table and the setup_data chain (whose
// option-ROM nodes go to report_rom_node).
void report_boot_params(const boot_protocol::boot_params &bp);

// The frame-buffer fields of screen_info (orig_video_isVGA and lfb_base come with the page).
void report_screen_info(const boot_protocol::screen_info &si);

// Option-ROM node number index of the setup_data chain: identity, sizes, first bytes, SHA-256.
void report_rom_node(const boot_protocol::pci_rom_node &rom, uint64_t index);

// For a command-line word "test_kernel.pci=BB:DD.F,...", those devices' configuration registers.
void report_devices(const boot_protocol::boot_params &bp);

// With a command-line word "test_kernel.hold": reports test_kernel_holding, then waits one to two
// seconds with the screen untouched (for a screendump).
void hold_if_asked(const boot_protocol::boot_params &bp);

// The initial RAM filesystem the page names: its size, SHA-256 and the cpio members it holds.
void report_initrd(const boot_protocol::boot_params &bp);

// The configuration tables of the system table that efi_info names; the random-seed table, the TPM
// event-log table and the unaccepted-memory table in detail.
void report_efi_tables(const boot_protocol::boot_params &bp);

// The number of paging levels in force and whether the kernel's own code and its boot-parameters
// page are mapped in the tables CR3 names.
void report_paging(const boot_protocol::boot_params *bp);

}  // namespace test_kernel
