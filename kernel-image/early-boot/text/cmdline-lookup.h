// Option lookups on the kernel command line, read in place. For these a blank is any byte of value
// 0x20 or below; the text ends at a NUL, and never more than 64 KiB past its 16-byte-aligned start
// is read.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// cmd_line_ptr joined with ext_cmd_line_ptr; 0 without a boot-parameters page.
uint64_t get_cmdline_address();

// The value of the last word "option=value": its full length (the buffer keeps the first size - 1
// characters and a NUL), or -1 when there is none or the address is 0.
int find_cmdline_value_at(uint64_t address, const char *option, char *buffer, int size);
// 1-based byte position of the first word equal to option, 0 when absent, -1 when the address is 0.
int find_cmdline_flag_at(uint64_t address, const char *option);

int find_cmdline_value(const char *option, char *buffer, int size);
int find_cmdline_flag(const char *option);

}  // namespace early
