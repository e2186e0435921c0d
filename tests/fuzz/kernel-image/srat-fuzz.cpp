// collect_immovable_regions over arbitrary RSDP revisions, root tables (RSDT or XSDT), entries and
// SRAT bytes. Each table lies in a window of fake physical memory of exactly the length its header
// claims, so any read past a table stops the run; the result must be 0 or a count below 2,048 of
// non-empty ranges, each taken from a memory affinity structure of the table.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "early-boot/acpi/acpi.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "fuzz-input.h"

namespace {

using fuzz_input::check;

constexpr uint64_t kRsdp = 0x10000000, kRoot = 0x10001000, kOther = 0x10002000, kSrat = 0x10003000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  early_test::reset_early_state();
  const uint8_t flags = data[0], revision = data[1], entry_count = data[2] % 8, root_slack = data[3];
  data += 4;
  size -= 4;

  boot_protocol::boot_params params{};
  static const char *const kCommandLines[] = {"quiet", "acpi=off", "acpi=rsdt", "acpi_rsdp=0x10000000",
                                              "acpi_rsdp=zz", "acpi=force acpi_rsdp=10000000"};
  const std::string cmdline = kCommandLines[(flags >> 4) % 6];
  boot_protocol::set_cmd_line_address(params, reinterpret_cast<uintptr_t>(cmdline.c_str()));
  early::shared_boot_params = &params;
  if (flags & 1) params.acpi_rsdp_addr = kRsdp;

  // The RSDP names the same root table as RSDT and as XSDT; the revision decides which it is read as.
  uint8_t rsdp[36] = "RSD PTR ";
  rsdp[15] = revision;
  const uint32_t root32 = static_cast<uint32_t>(kRoot);
  const uint64_t root64 = flags & 2 ? kRoot : 0;
  memcpy(rsdp + 16, &root32, 4);
  memcpy(rsdp + 24, &root64, 8);
  early::host::map_physical(kRsdp, rsdp, sizeof(rsdp));
  const bool xsdt = revision > 1 && root64 != 0 && cmdline != "acpi=rsdt";
  const size_t entry_size = xsdt ? 8 : 4;

  // Entries: 0, the SRAT, another table, picked by the input's bytes. The length may claim fewer
  // bytes than the entries need.
  std::vector<uint8_t> root(36 + entry_count * entry_size, 0);
  memcpy(root.data(), xsdt ? "XSDT" : "RSDT", 4);
  for (unsigned i = 0; i < entry_count && size > 0; i++, data++, size--) {
    const uint64_t target = *data % 3 == 0 ? 0 : *data % 3 == 1 ? kSrat : kOther;
    memcpy(&root[36 + i * entry_size], &target, entry_size);
  }
  const uint32_t root_length = static_cast<uint32_t>(root.size() >= root_slack % 16 ? root.size() - root_slack % 16 : 0);
  memcpy(&root[4], &root_length, 4);
  root.resize(std::max<size_t>(root_length, 8));
  early::host::map_physical(kRoot, root.data(), root.size());
  uint8_t other[8] = {'A', 'P', 'I', 'C', 8, 0, 0, 0};
  early::host::map_physical(kOther, other, sizeof(other));

  // The SRAT: the rest of the input after its 8 header bytes, its length exactly what is there.
  std::vector<uint8_t> srat(8 + size, 0);
  memcpy(srat.data(), "SRAT", 4);
  const uint32_t srat_length = static_cast<uint32_t>(srat.size());
  memcpy(&srat[4], &srat_length, 4);
  memcpy(&srat[8], data, size);
  early::host::map_physical(kSrat, srat.data(), srat.size());

  const int count = early::collect_immovable_regions();
  check(count >= 0 && count < 2048);
  for (int i = 0; i < count; i++) {
    check(early::immovable_regions[i].length != 0);
    bool found = false;
    for (size_t at = 48; at + 40 <= srat.size() && !found; at++) {
      uint64_t base, length;
      memcpy(&base, &srat[at + 8], 8);
      memcpy(&length, &srat[at + 16], 8);
      found = srat[at] == 1 && base == early::immovable_regions[i].base && length == early::immovable_regions[i].length;
    }
    check(found);
  }
  early_test::reset_early_state();
  return 0;
}
