/*
 * Gathers the addresses that must survive the image's copy of itself and reports those outside the
 * initialised data. They come from two places: the symbols defined in one section, and the targets
 * of the relocations that apply to another. The collected list then goes to the check together
 * with the symbol values that bound the data.
 */
#include "kept-globals.h"

#include "io/hex.h"

namespace kimage_build {
namespace {

constexpr char kKeptSection[] = ".data.kept";
constexpr char kWritesSection[] = ".kept_writes";

std::optional<size_t> section_index(const elf::File &image, const char *name) {
  for (size_t i = 0; i < image.sections().size(); ++i)
    if (image.sections()[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

uki::Result<std::vector<KeptGlobal>> find_kept_globals(const elf::File &image) {
  auto kept = section_index(image, kKeptSection);
  if (!kept) return uki::Error{std::string("the image has no ") + kKeptSection + " section"};
  std::vector<KeptGlobal> globals;
  for (const elf::Symbol &symbol : image.symbols())
    if (symbol.section == *kept && symbol.type != STT_SECTION && !symbol.name.empty())
      globals.push_back({symbol.name, symbol.value});

  auto writes = section_index(image, kWritesSection);
  // The list of writes is optional: without that section the result holds just the symbols found
  // above.
  if (!writes) return globals;
  for (const elf::RelocationSection &group : image.relocations()) {
    if (group.target != *writes) continue;
    for (const elf::Relocation &r : group.entries) {
      if (r.symbol == 0 || r.symbol >= image.symbols().size()) continue;
      const elf::Symbol &symbol = image.symbols()[r.symbol];
      std::string name = symbol.type == STT_SECTION || symbol.name.empty() ? image.describe_symbol(r.symbol) : symbol.name;
      // The addend is part of the address. A section symbol at 0x5000 with addend 0x10 means
      // 0x5010, and a negative addend works too because the unsigned sum wraps.
      if (r.addend != 0) name += " + " + std::to_string(r.addend);
      globals.push_back({name, symbol.value + static_cast<uint64_t>(r.addend)});
    }
  }
  return globals;
}

std::vector<std::string> check_kept_globals(const std::vector<KeptGlobal> &globals, const ImageSymbols &s) {
  std::vector<std::string> problems;
  for (const KeptGlobal &g : globals) {
    // The range is half open, so an address equal to data_end is already a problem.
    if (g.address >= s.data && g.address < s.data_end) continue;
    std::string where = g.address >= s.bss && g.address < s.bss_end ? "in the zero-filled data"
                                                                    : "outside the initialised data";
    problems.push_back(g.name + " at " + uki::hex(g.address) + " is written before the image copies itself but lies " +
                       where + " [" + uki::hex(s.data) + ", " + uki::hex(s.data_end) + ")");
  }
  return problems;
}

}  // namespace kimage_build
