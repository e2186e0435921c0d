// The ".compat" section of the kernel image: 8-byte records naming entry points for machine types
// other than the PE header's, ended by a record whose type is 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) compat_entry {
  uint8_t type;      // kCompatTypeEntryPoint, 0 ends the list
  uint8_t size;      // length of this record
  uint16_t machine;  // PE machine code
  uint32_t entry;    // image offset of the entry point
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, machine) == 2);
static_assert(offsetof(compat_entry, entry) == 4);

inline constexpr uint8_t kCompatTypeEntryPoint = 1;
inline constexpr uint8_t kCompatEntrySize = sizeof(compat_entry);

}  // namespace boot_protocol
