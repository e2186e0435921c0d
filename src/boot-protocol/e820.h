// The BIOS-style memory map handed to the kernel: rows in boot_params.e820_table, further rows in an
// e820 extension node of the setup_data chain.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) e820_entry {
  uint64_t addr;  // first byte of the range
  uint64_t size;  // length in bytes
  uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);
static_assert(offsetof(e820_entry, size) == 8);
static_assert(offsetof(e820_entry, type) == 16);

inline constexpr uint32_t kE820Ram = 1;
inline constexpr uint32_t kE820Reserved = 2;
inline constexpr uint32_t kE820Acpi = 3;
inline constexpr uint32_t kE820Nvs = 4;
inline constexpr uint32_t kE820Unusable = 5;
inline constexpr uint32_t kE820Pmem = 7;
inline constexpr uint32_t kE820SoftReserved = 0xEFFFFFFF;

// Rows that fit in the page; the 129th row starts an extension node.
inline constexpr size_t kE820TableEntries = 128;

}  // namespace boot_protocol
