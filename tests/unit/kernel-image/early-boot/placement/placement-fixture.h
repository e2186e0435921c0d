// The test bed of load-address randomisation: a boot-parameters page with a command line, an e820
// table or an EFI memory map, setup_data nodes in fake physical memory, the early heap, the serial
// console on a fake UART (for the warnings), and a processor whose RDRAND answers what a test says.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot-protocol/setup-data.h"
#include "early-boot/placement/placement-state.h"
#include "early-state.h"
#include "efi/efi.h"
#include "physical-window.h"
#include "sizes.h"

namespace early_test {

using SlotAreas = std::vector<std::pair<uint64_t, uint64_t>>;

struct PlacementResult {
  uint64_t output;
  uint64_t virtual_address;
};

class PlacementTest : public EarlyBootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The processor's RDRAND (and so every random choice) gives value.
  void set_random(uint64_t value);

  void add_e820(uint64_t addr, uint64_t size, uint32_t type = 1);
  // An EFI memory map of descriptors desc_size bytes apart, announced in efi_info under "EL64".
  void set_efi_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, uint32_t desc_size = 48);

  // A setup_data node of type and payload in the fake physical memory at kSetupDataBase and up,
  // linked behind the nodes added before; returns its physical address.
  uint64_t add_setup_data(uint32_t type, const std::vector<uint8_t> &payload);
  uint64_t add_indirect(uint32_t inner_type, uint64_t addr, uint64_t len);

  // randomize_load_addresses as the extraction entry calls it, with the payload at input, the
  // output address the start-up code chose and virtual address 16 MiB.
  PlacementResult place(uint64_t needed_size = kNeeded, uint64_t output = 0x1000000, uint64_t input = kInput);

  // The warnings printed since the last call, "\r\n" turned back into "\n".
  std::string warnings();

  // {first slot, number of slots} of each area of the slot table.
  static SlotAreas slot_table();

  static constexpr uint64_t kNeeded = 0x4000000;  // 64 MiB
  static constexpr uint64_t kInput = 0x1200000;   // the payload, inside the default output buffer
  static constexpr uint64_t kSetupDataBase = 0x110000000;  // inside the test regions at 4 GiB

  std::unique_ptr<PhysicalWindow> setup_window;
  std::vector<uint8_t> efi_map;
  uint64_t last_node = 0, next_node = kSetupDataBase;
};

}  // namespace early_test
