// Everything of the early-boot environment is local to the kernel image. Saying so where it is only
// declared, too, lets the compiler reach its data RIP-relative rather than through a GOT slot that
// something would have to fill at run time (and nothing relocates this image).
#pragma once

#define EARLY_HIDDEN __attribute__((visibility("hidden")))

// Globals that the start-up code writes before the image has copied itself and cleared its
// zero-filled data (the SEV state, the paging-level values) must live in initialised data, or the
// clearing would lose them. This section keeps them there; the image build refuses a link that puts
// a global of this section outside the initialised data.
#define EARLY_KEPT_ACROSS_COPY __attribute__((section(".data.kept")))
