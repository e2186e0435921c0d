/*
 * Finds the fields in loaded sections whose absolute addresses must change when the kernel moves,
 * and encodes their places as a table of u32 words. collect_relocations filters the relocations by
 * section, kind and target, splits the remaining places by width, checks them for overlap and
 * sorts them. encode_relocation_table relies on that work: it cuts places to 32 bits without a
 * check and keeps the order it is given.
 */
#include "relocation-table.h"

#include <algorithm>

#include "boot-protocol/kernel-payload.h"
#include "io/hex.h"
#include "relocation-kind.h"

namespace payload {
namespace {

using boot_protocol::kKernelVirtualBase;
using boot_protocol::kRelocLimit;
using elf::RelocationKind;
using uki::Error;
using uki::hex;

// Keeps the width with the address, because the overlap check runs over 64-bit and 32-bit fields
// together while the table separates them.
struct Place {
  uint64_t address;
  unsigned width;
};

}  // namespace

uki::Result<RelocationTable> collect_relocations(const elf::File &kernel) {
  RelocationTable table;
  std::vector<Place> places;
  for (const elf::RelocationSection &group : kernel.relocations()) {
    const elf::Section &section = kernel.sections()[group.target];
    // Relocations of debug information and other sections that are never loaded do not matter.
    if ((section.header.sh_flags & SHF_ALLOC) == 0) continue;
    for (const elf::Relocation &r : group.entries) {
      RelocationKind kind = elf::relocation_kind(r.type);
      if (kind == RelocationKind::none) continue;
      // A relocation without a symbol counts as one whose target stays put.
      bool target_moves = r.symbol != 0 && kernel.symbol_in_loaded_section(kernel.symbols()[r.symbol]);
      auto refuse = [&](const std::string &why) {
        return Error{"cannot express " + elf::relocation_type_name(r.type) + " against " +
                     kernel.describe_symbol(r.symbol) + " at " + hex(r.offset) + " in section '" + section.name +
                     "': " + why};
      };
      // This comes before the tests of the target, so such a type is refused even where its target
      // does not move.
      if (kind == RelocationKind::unsupported) return refuse("the relocation table holds only 32- and 64-bit addresses");
      if (kind == RelocationKind::pc_relative) {
        if (!target_moves) return refuse("the target does not move with the kernel, so the distance would change");
        continue;
      }
      // An absolute address of something that does not move (an absolute or undefined symbol)
      // stays as the link wrote it.
      if (!target_moves) continue;
      // The full 64-bit address is checked here because the encoded table keeps just its low half.
      if (r.offset < kKernelVirtualBase || r.offset - kKernelVirtualBase > kRelocLimit)
        return refuse("the place lies outside the relocation window of the kernel map");
      bool wide = kind == RelocationKind::absolute64;
      (wide ? table.places64 : table.places32).push_back(r.offset);
      places.push_back(Place{r.offset, wide ? 8u : 4u});
    }
  }

  // Once sorted, comparing neighbours is enough. An 8-byte field at 0x1000 followed by a field at
  // 0x1004 is refused, while one at 0x1008 passes. A place listed twice is refused too, as it
  // would be moved twice.
  std::sort(places.begin(), places.end(), [](const Place &a, const Place &b) { return a.address < b.address; });
  for (size_t i = 1; i < places.size(); ++i)
    if (places[i].address < places[i - 1].address + places[i - 1].width)
      return Error{"fix-ups at " + hex(places[i - 1].address) + " and " + hex(places[i].address) + " overlap"};
  std::sort(table.places64.begin(), table.places64.end());
  std::sort(table.places32.begin(), table.places32.end());
  return table;
}

std::vector<uint8_t> encode_relocation_table(const RelocationTable &table) {
  std::vector<uint8_t> bytes;
  auto word = [&bytes](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // Both 0 words are written even when there are no entries, so an empty table takes 8 bytes. Read
  // backwards, each one ends the group that follows it in memory.
  word(0);
  // The place 0xffffffff81000010 becomes the word 0x81000010, stored as 10 00 00 81.
  for (uint64_t place : table.places64) word(static_cast<uint32_t>(place));
  word(0);
  for (uint64_t place : table.places32) word(static_cast<uint32_t>(place));
  return bytes;
}

}  // namespace payload
