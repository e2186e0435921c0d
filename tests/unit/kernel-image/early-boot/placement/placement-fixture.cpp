/*
 * Builds the inputs of load-address randomisation in memory, runs it, and collects what it leaves
 * behind. The setters and adders fill params and a fake physical window, place() publishes params
 * and makes the call, and the outcome is read from its result, the captured serial output and the
 * slot table. Inputs accumulate within one test, so they must be in place before place() runs.
 */
#include "placement-fixture.h"

#include <string.h>

#include "early-boot/console/console.h"
#include "early-boot/cpu/cpu-features.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/placement/randomize.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/unpack/early-heap.h"
#include "efi-entry/options/options.h"

namespace early_test {

using early::host::processor;

void PlacementTest::SetUp() {
  EarlyBootTest::SetUp();
  early::early_heap_init();
  early::serial_port_base = 0x3F8;
  efi_stub::stub_opt_nosoftreserve = false;
  setup_window = std::make_unique<PhysicalWindow>(kSetupDataBase, 0x10000);
  params.hdr.init_size = 0x8000000;
  set_cmdline("console=ttyS0");
  set_random(0);
}

void PlacementTest::TearDown() {
  efi_stub::stub_opt_nosoftreserve = false;
  early::reset_placement_state();
  EarlyBootTest::TearDown();
}

// Clearing the whole processor also drops hooks and counters set earlier, and clearing
// cpu_features makes the next question detect the new leaves. Without a time-stamp counter, value
// is the only processor source mixed into the hash.
void PlacementTest::set_random(uint64_t value) {
  processor = {};
  early::cpu_features = {};
  processor.leaves[0] = {0, 0, 1, 0, 0, 0};
  processor.leaves[1] = {1, 0, 0, 0, 1u << 30, 0};  // RDRAND, no time-stamp counter
  processor.leaf_count = 2;
  processor.rdrand_value = value;
}

void PlacementTest::add_e820(uint64_t addr, uint64_t size, uint32_t type) {
  params.e820_table[params.e820_entries++] = {addr, size, type};
}

void PlacementTest::set_efi_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, uint32_t desc_size) {
  // The 0xA5 filler stays in the gap behind each descriptor, so a walk that steps by anything but
  // desc_size meets junk. desc_size must be at least the size of a descriptor.
  efi_map.assign(descriptors.size() * desc_size, 0xA5);
  for (size_t i = 0; i < descriptors.size(); i++) memcpy(&efi_map[i * desc_size], &descriptors[i], sizeof(descriptors[i]));
  params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
  params.efi_info.efi_memdesc_size = desc_size;
  params.efi_info.efi_memmap_size = static_cast<uint32_t>(efi_map.size());
  boot_protocol::set_efi_memory_map_address(params.efi_info, reinterpret_cast<uintptr_t>(efi_map.data()));
}

uint64_t PlacementTest::add_setup_data(uint32_t type, const std::vector<uint8_t> &payload) {
  const uint64_t node = next_node;
  boot_protocol::setup_data header{0, type, static_cast<uint32_t>(payload.size())};
  setup_window->put(node, header);
  if (!payload.empty()) setup_window->write(node + sizeof(header), payload.data(), payload.size());
  if (last_node == 0) {
    params.hdr.setup_data = node;
  } else {
    setup_window->put(last_node, node);  // the previous node's next field
  }
  last_node = node;
  // Rounds up to 16: five payload bytes behind the 16-byte header at 0x110000000 end at
  // 0x110000015, so the next node goes to 0x110000020.
  next_node = (node + sizeof(header) + payload.size() + 15) & ~uint64_t{15};
  return node;
}

uint64_t PlacementTest::add_indirect(uint32_t inner_type, uint64_t addr, uint64_t len) {
  boot_protocol::setup_indirect record{inner_type, 0, len, addr};
  std::vector<uint8_t> payload(sizeof(record));
  memcpy(payload.data(), &record, sizeof(record));
  return add_setup_data(boot_protocol::kSetupDataIndirect, payload);
}

PlacementResult PlacementTest::place(uint64_t needed_size, uint64_t output, uint64_t input) {
  early::shared_boot_params = &params;
  // Earlier output is dropped, so that warnings() reports this call alone.
  ports->uart(0x3F8).transmitted.clear();
  PlacementResult result{output, 0x1000000};
  early::randomize_load_addresses(input, &result.output, needed_size, &result.virtual_address);
  return result;
}

std::string PlacementTest::warnings() {
  std::string &sent = ports->uart(0x3F8).transmitted;
  std::string text = serial_text(sent);
  sent.clear();
  return text;
}

SlotAreas PlacementTest::slot_table() {
  SlotAreas areas;
  for (unsigned i = 0; i < early::slot_area_count; i++) areas.push_back({early::slot_areas[i].addr, early::slot_areas[i].num});
  return areas;
}

}  // namespace early_test
