// What an x86-64 relocation type means for code that is moved after the link: whether the patched
// field holds an absolute address (and how wide), a distance between two places, or something that
// cannot be moved by adding a delta at all.
#pragma once

#include <cstdint>
#include <string>

namespace elf {

enum class RelocationKind {
  none,         // R_X86_64_NONE, and sizes (R_X86_64_SIZE32/64), which do not change with the address
  pc_relative,  // distance from the place: unchanged when place and target move together
  absolute64,   // u64 address
  absolute32,   // u32 address, zero- or sign-extended when used
  unsupported,  // absolute 8/16-bit fields, GOT, TLS and dynamic-linking types
};

RelocationKind relocation_kind(uint32_t type);

// "R_X86_64_PC32", or "relocation type N" for types this tool does not name.
std::string relocation_type_name(uint32_t type);

}  // namespace elf
