// Everything of the EFI entry stub is local to the kernel image, as the early-boot environment's
// names are: hidden declarations let the compiler reach the stub's data RIP-relative rather than
// through a GOT slot that nothing would fill (nothing relocates this image).
#pragma once

#define STUB_HIDDEN __attribute__((visibility("hidden")))
