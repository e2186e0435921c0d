// Everything of the early-boot environment is local to the kernel image. Saying so where it is only
// declared, too, lets the compiler reach its data RIP-relative rather than through a GOT slot that
// something would have to fill at run time (and nothing relocates this image).
#pragma once

#define EARLY_HIDDEN __attribute__((visibility("hidden")))
