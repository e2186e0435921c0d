// The benchmark's way into unpack_kernel_image, compiled with the image's flags like the code it
// calls. The error callback keeps the message for the host side to print.
#include "early-boot/accept/accept.h"
#include "early-boot/tdx/tdcall.h"
#include "early-boot/unpack/unpack.h"

// The early-boot object asks the EFI entry stub these; the benchmark carries no stub (the
// soft-reserve answer comes from the host builds' stand-in, linked beside this file).
unaccepted_memory_table *early::shared_unaccepted_table;
void early::accept_memory_range(uint64_t, uint64_t) {}

// The image's assembly is not linked either: the benchmark runs on no TDX guest, which TDCALL needs.
uint64_t tdcall_basic(uint64_t, early::tdx_register_block *) { __builtin_trap(); }
uint64_t tdcall_full(uint64_t, early::tdx_register_block *) { __builtin_trap(); }

extern "C" {

const char *bench_last_error;

static void bench_record_error(const char *message) { bench_last_error = message; }

uint64_t bench_unpack_kernel_image(uint8_t *output, uint64_t virtual_address) {
  return early::unpack_kernel_image(output, virtual_address, bench_record_error);
}

}  // extern "C"
