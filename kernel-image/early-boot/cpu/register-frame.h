// What the 64-bit exception entry stubs leave on the stack for their handler, from the lowest
// address: the fifteen general registers the stub pushed, the error code (the processor's, or 0
// pushed by the stub for vectors without one), then the processor's interrupt frame. A handler reads
// and writes the interrupted code's registers and RIP through this record; IRETQ resumes with what
// it wrote.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

struct register_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(offsetof(register_frame, rdi) == 14 * 8);
static_assert(offsetof(register_frame, error_code) == 15 * 8);
static_assert(offsetof(register_frame, rip) == 16 * 8);
static_assert(sizeof(register_frame) == 21 * 8);

}  // namespace early
