// What host builds (KIMAGE_HOST) put in place of the hardware and of the image build's payload.
#pragma once

#include <stdint.h>

#include "early-boot/payload.h"

namespace early::host {

// Thrown where the image would halt for ever (fatal_error and everything else that halts), so a
// test or a fuzzer sees the halt and goes on.
struct halted {};

// The payload that unpack_kernel_image reads in place of the image's kernel_payload and sizes.
void set_kernel_payload(const kernel_payload_info &payload);

}  // namespace early::host
