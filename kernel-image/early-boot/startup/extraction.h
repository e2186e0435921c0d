// The extraction entry of the boot-loader road: the first C++ that runs in the relocated image
// with a full stack, a cleared zero-filled area, the stage-2 IDT and the boot mapping. It cleans up
// the boot-parameters page, sets up the early consoles, lets the randomisation choose where the
// kernel goes, checks that choice, unpacks the kernel and returns its entry address.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr uint64_t kHeapAddressLimit = uint64_t{1} << 46;

// "mem_encrypt=on" standing after "mem_encrypt=off" (first occurrences only), or alone, sets
// xloadflags bit 7; nothing ever clears it here.
void apply_mem_encrypt_request(boot_protocol::boot_params &bp);

// The VGA text console from the screen information (monochrome buffer and CRT controller for mode
// 7), the default port routines, TDX's in a TDX guest, no VGA output under SEV-ES, then the
// serial console from the command line.
void setup_early_consoles(const boot_protocol::screen_info &screen);

// Halts with the message of the first check that fails: the physical and the virtual address
// must be 2 MiB-aligned, the image must run below 64 TiB (heap: where its early heap lies), and the
// kernel must end within the kernel mapping area.
void check_destination(uint64_t output, uint64_t virtual_address, uint64_t needed_size, uint64_t heap);

}  // namespace early

// bp: the boot-parameters page; output: the default output address (aligned to kernel_alignment,
// at least 16 MiB). Returns the kernel's entry address; every failure halts with a message.
extern "C" EARLY_HIDDEN uint64_t decompressor_main(boot_protocol::boot_params *bp, uint64_t output);
