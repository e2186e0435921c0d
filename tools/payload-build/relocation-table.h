// The kernel's relocation table, taken from the relocations that its --emit-relocs link kept: the
// places that hold absolute kernel addresses, which the unpacker moves by the virtual load delta.
#pragma once

#include <cstdint>
#include <vector>

#include "elf-file.h"
#include "io/result.h"

namespace payload {

struct RelocationTable {
  std::vector<uint64_t> places64;  // kernel virtual addresses of u64 fields, ascending
  std::vector<uint64_t> places32;  // kernel virtual addresses of u32 fields, ascending
};

// Fails, naming the relocation, its symbol and its section, on anything the table cannot express:
// an absolute field narrower than 32 bits, a GOT, TLS or dynamic relocation, a PC-relative field
// that refers to an address that does not move, a place outside the relocation window, or two
// fix-ups that overlap.
uki::Result<RelocationTable> collect_relocations(const elf::File &kernel);

// The table as the unpacker reads it from the end downwards: a 0 word, the 64-bit entries, a 0 word,
// the 32-bit entries. Little-endian u32 words.
std::vector<uint8_t> encode_relocation_table(const RelocationTable &table);

}  // namespace payload
