// Whether the kernel was relocated consistently: every absolute reference the relocation table
// names must have moved by one delta, a multiple of 2 MiB, from the link-time kernel map.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_kernel {

struct RelocationReport {
  size_t count64, count32;
  uint64_t delta;   // run-time kernel-map address of _text minus its link-time address
  bool consistent;  // every reference gives the same delta
};

RelocationReport probe_relocations();

}  // namespace test_kernel
