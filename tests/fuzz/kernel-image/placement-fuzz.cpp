// Load-address randomisation on arbitrary command lines, e820 tables, EFI memory maps, setup_data
// chains and SRAT entries. The map and the chain lie in windows of fake physical memory of exactly
// their size, so any read past them stops the run; and whatever the input, a physical address that
// was chosen must be a 2 MiB-aligned slot inside one usable region (and one immovable region, when
// the SRAT named any), clear of every avoided range, setup_data node and indirect target, and the
// virtual address must be a 2 MiB step inside the kernel mapping area.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot-protocol/setup-data.h"
#include "early-boot/console/console.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/placement/placement-state.h"
#include "early-boot/placement/randomize.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/unpack/early-heap.h"
#include "early-state.h"
#include "efi/efi.h"
#include "efi/tables/memory-attribute.h"
#include "fuzz-input.h"

namespace {

using fuzz_input::check;

constexpr uint64_t kMapBase = 0x7000000000;
constexpr uint64_t kChainBase = 0x7100000000;
constexpr uint64_t kAcpiBase = 0x7200000000;
constexpr uint64_t k2M = 0x200000;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T take() {
    return fuzz_input::take<T>(data_, size_);
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (n > size_) n = size_;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

struct Range {
  uint64_t start, end;  // end saturated
};

Range range_of(uint64_t start, uint64_t size) { return {start, early::range_end(start, size)}; }
bool inside(Range outer, uint64_t start, uint64_t end) { return outer.start <= start && end <= outer.end; }
bool overlaps(Range r, uint64_t start, uint64_t end) { return r.start < end && start < r.end; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  early_test::reset_early_state();
  Input in(data, size);
  const uint8_t flags = in.take<uint8_t>();

  auto params = std::make_unique<boot_protocol::boot_params>();
  early::shared_boot_params = params.get();
  early::early_heap_init();
  five_level_paging = flags & 4 ? 1 : 0;

  // The processor: RDRAND with the given value.
  early::host::processor.leaves[0] = {0, 0, 1, 0, 0, 0};
  early::host::processor.leaves[1] = {1, 0, 0, 0, 1u << 30, 0};
  early::host::processor.leaf_count = 2;
  early::host::processor.rdrand_value = in.take<uint64_t>();

  // Where the start-up code put things: a 2 MiB-aligned output at or above 16 MiB, the payload
  // inside its buffer.
  const uint64_t output = 0x1000000 + uint64_t{in.take<uint16_t>()} * k2M;
  params->hdr.init_size = in.take<uint32_t>() | 0x1000;
  const uint64_t input = output + in.take<uint32_t>() % params->hdr.init_size;
  const uint64_t needed = (uint64_t{in.take<uint16_t>()} % 1024 + 1) * k2M;
  boot_protocol::set_ramdisk(*params, in.take<uint64_t>(), in.take<uint64_t>());

  // The command line; "acpi_rsdp=" would send the SRAT lookup to an address of the input's choosing,
  // which only real memory holds.
  std::vector<uint8_t> text = in.bytes(in.take<uint16_t>() % 600);
  std::string cmdline(text.begin(), text.end());
  cmdline = cmdline.substr(0, cmdline.find('\0'));
  for (size_t at; (at = cmdline.find("acpi_rsdp")) != std::string::npos;) cmdline[at] = 'X';
  if (!(flags & 0x80)) boot_protocol::set_cmd_line_address(*params, reinterpret_cast<uintptr_t>(cmdline.c_str()));

  // The memory map: EFI descriptors (every field the input's) or e820 rows, its count raw.
  std::vector<Range> usable;
  std::vector<uint8_t> map;
  if (flags & 1) {
    const uint32_t desc_size = in.take<uint8_t>();
    const size_t count = in.take<uint8_t>() % 64;
    map = in.bytes(count * desc_size);
    params->efi_info.efi_loader_signature =
        flags & 2 ? boot_protocol::kEfiLoaderSignature32 : boot_protocol::kEfiLoaderSignature64;
    params->efi_info.efi_memdesc_size = desc_size;
    params->efi_info.efi_memmap_size = static_cast<uint32_t>(map.size());
    boot_protocol::set_efi_memory_map_address(params->efi_info, kMapBase);
    if (!map.empty()) early::host::map_physical(kMapBase, map.data(), map.size());
    if (desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(map.size() / desc_size);
      bool reliable = false;
      for (size_t i = 0; i < descriptors.size(); i++) {
        memcpy(&descriptors[i], &map[i * desc_size], sizeof(EFI_MEMORY_DESCRIPTOR));
        reliable |= (descriptors[i].Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
      }
      for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
        if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType) continue;
        if (d.Attribute & EFI_MEMORY_SP) continue;  // the boot-loader road keeps it reserved
        if (reliable && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        const uint64_t bytes = d.NumberOfPages > UINT64_MAX / 4096 ? UINT64_MAX : d.NumberOfPages * 4096;
        usable.push_back(range_of(d.PhysicalStart, bytes));
      }
    }
  } else {
    params->e820_entries = in.take<uint8_t>();
    for (auto &row : params->e820_table) row = in.take<boot_protocol::e820_entry>();
    for (unsigned i = 0; i < params->e820_entries && i < 128; i++)
      if (params->e820_table[i].type == 1) usable.push_back(range_of(params->e820_table[i].addr, params->e820_table[i].size));
  }

  // setup_data: nodes one after another in a window that ends with the last one.
  std::vector<Range> nodes;
  std::vector<uint8_t> chain;
  const unsigned node_count = in.take<uint8_t>() % 8;
  for (unsigned i = 0; i < node_count; i++) {
    const uint8_t kind = in.take<uint8_t>();
    const uint32_t type = kind & 1 ? boot_protocol::kSetupDataIndirect : kind >> 1;
    std::vector<uint8_t> payload = in.bytes(in.take<uint8_t>() % 48);
    const uint64_t at = kChainBase + chain.size();
    boot_protocol::setup_data header{0, type, static_cast<uint32_t>(payload.size())};
    if (i == 0) params->hdr.setup_data = at;
    const size_t previous = chain.size();
    chain.resize(chain.size() + sizeof(header) + payload.size());
    memcpy(&chain[previous], &header, sizeof(header));
    if (!payload.empty()) memcpy(&chain[previous + sizeof(header)], payload.data(), payload.size());
    nodes.push_back(range_of(at, sizeof(header) + payload.size()));
    if (type == boot_protocol::kSetupDataIndirect && payload.size() >= sizeof(boot_protocol::setup_indirect)) {
      boot_protocol::setup_indirect indirect;
      memcpy(&indirect, payload.data(), sizeof(indirect));
      if (indirect.type != boot_protocol::kSetupDataIndirect) nodes.push_back(range_of(indirect.addr, indirect.len));
    }
  }
  // Each node's next field holds the address of the one behind it.
  for (size_t offset = 0, i = 0; i + 1 < node_count; i++) {
    boot_protocol::setup_data header;
    memcpy(&header, &chain[offset], sizeof(header));
    const uint64_t next = offset + sizeof(header) + header.len;
    const uint64_t next_address = kChainBase + next;
    memcpy(&chain[offset], &next_address, sizeof(next_address));
    offset = next;
  }
  if (!chain.empty()) early::host::map_physical(kChainBase, chain.data(), chain.size());

  // An SRAT with immovable ranges the input names, reached through the page's acpi_rsdp_addr.
  std::vector<uint8_t> acpi(0x1000, 0);
  std::vector<Range> immovable;
  if (flags & 8) {
    // A revision-2 RSDP, an XSDT at 0x40 with one entry, the SRAT at 0x100.
    memcpy(&acpi[0], "RSD PTR ", 8);
    acpi[15] = 2;
    const uint64_t xsdt = kAcpiBase + 0x40, srat = kAcpiBase + 0x100;
    memcpy(&acpi[24], &xsdt, 8);
    memcpy(&acpi[0x40], "XSDT", 4);
    const uint32_t xsdt_length = 44;
    memcpy(&acpi[0x44], &xsdt_length, 4);
    memcpy(&acpi[0x40 + 36], &srat, 8);
    memcpy(&acpi[0x100], "SRAT", 4);
    const unsigned count = in.take<uint8_t>() % 32;
    for (unsigned i = 0; i < count; i++) {
      const size_t at = 0x100 + 48 + i * 40;
      acpi[at] = 1;
      acpi[at + 1] = 40;
      const uint64_t base = in.take<uint64_t>(), length = in.take<uint64_t>();
      const uint32_t srat_flags = in.take<uint8_t>() & 2;
      memcpy(&acpi[at + 8], &base, 8);
      memcpy(&acpi[at + 16], &length, 8);
      memcpy(&acpi[at + 28], &srat_flags, 4);
      if (!srat_flags && length != 0) immovable.push_back(range_of(base, length));
    }
    const uint32_t srat_length = 48 + count * 40;
    memcpy(&acpi[0x104], &srat_length, 4);
    early::host::map_physical(kAcpiBase, acpi.data(), acpi.size());
    params->acpi_rsdp_addr = kAcpiBase;
  }

  early::serial_port_base = 0;  // warnings go nowhere
  uint64_t chosen = output, virtual_address = 0x1000000;
  early::randomize_load_addresses(input, &chosen, needed, &virtual_address);

  check(early::early_heap_count == 0);
  check(early::memmap_count >= 0 && early::memmap_count <= 4);
  check(early::slot_area_count <= early::kMaxSlotAreas);
  check(virtual_address % k2M == 0 && virtual_address >= 0x1000000);
  if (needed <= 0x3F000000) check(virtual_address + needed <= 0x40000000);

  if (chosen != output) {
    const uint64_t end = chosen + needed;
    const uint64_t minimum = ((output < 0x20000000 ? output : 0x20000000) + k2M - 1) & ~(k2M - 1);
    check(chosen % k2M == 0 && chosen >= minimum && end > chosen && end <= early::memory_limit);
    bool in_usable = false;
    for (const Range &r : usable) in_usable |= inside(r, chosen, end);
    check(in_usable);
    if (!immovable.empty() && early::immovable_count > 0) {
      bool in_immovable = false;
      for (const Range &r : immovable) in_immovable |= inside(r, chosen, end);
      check(in_immovable);
    }
    for (const early::mem_vector &avoid : early::avoid_list) check(!overlaps(range_of(avoid.start, avoid.size), chosen, end));
    for (const Range &node : nodes) check(!overlaps(node, chosen, end));
  }
  early_test::reset_early_state();
  early::reset_placement_state();
  return 0;
}
