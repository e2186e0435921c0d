// TDX guests: the detection that moves the early consoles' port I/O to TDVMCALL, the port-I/O
// routines themselves, page acceptance, and the TDVMCALL request under them.
#pragma once

#include "early-boot/tdx/tdcall.h"
#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// In a TDX guest, installs the TDX port-I/O routines in port_io_ops.
void detect_tdx_guest();
// Whether CPUID leaf 0x21, subleaf 0, spells "IntelTDX    " in EBX, EDX and ECX.
bool tdx_signature_present();

// Port I/O as TDVMCALL requests to the host (the guest's IN and OUT would raise #VE). A read the
// host reports as failed gives 0xFF; a failed write is dropped.
uint8_t tdx_port_inb(uint16_t port);
void tdx_port_outb(uint8_t value, uint16_t port);
void tdx_port_outw(uint16_t value, uint16_t port);

// Accepts [start, end) with TDG.MEM.PAGE.ACCEPT in the largest pages its alignment allows, falling
// back to smaller ones where the module refuses; true when all of it was accepted (an empty range
// is). A start off a 4 KiB boundary, or a tail shorter than 4 KiB, cannot be accepted.
bool tdx_accept_range(uint64_t start, uint64_t end);

// TDG.VP.VMCALL with block: sets the mask of the registers the host sees and returns the host's
// status (R10 after the call). A failing TDCALL halts through tdx_hypercall_failed.
uint64_t tdx_hypercall(tdx_register_block *block);
// fatal_error ("TDVMCALL failed. TDX module bug?"). The TDX port routines leave port_io_ops first:
// printing the message through them would only call the failing TDVMCALL again.
[[noreturn]] void tdx_hypercall_failed();

}  // namespace early
