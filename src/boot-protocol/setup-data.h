// The setup_data chain: a singly linked list of typed nodes in physical memory, headed by the setup
// header's setup_data field. Every reader and writer runs on an identity map, so a node's physical
// address is also its address in the code that walks the list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-protocol/bootparam.h"

namespace boot_protocol {

// The node header; len bytes of payload follow it directly.
struct __attribute__((packed)) setup_data {
  uint64_t next;  // physical address of the next node, 0 for the last
  uint32_t type;
  uint32_t len;  // payload bytes, the header not counted
};
static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);

// Payload of an indirect node: the real type and where its data lies.
struct __attribute__((packed)) setup_indirect {
  uint32_t type;  // an inner type that is itself kSetupDataIndirect is ignored by readers
  uint32_t reserved;
  uint64_t len;
  uint64_t addr;
};
static_assert(sizeof(setup_indirect) == 24);
static_assert(offsetof(setup_indirect, len) == 8);
static_assert(offsetof(setup_indirect, addr) == 16);

// A PCI option ROM with the identity of its device (type kSetupDataPciRom): len counts everything
// after the node header, so it is pcilen + 48. The ROM bytes follow the fixed part directly.
struct __attribute__((packed)) pci_rom_node {
  setup_data data;
  uint16_t vendor;  // configuration offset 0
  uint16_t devid;   // configuration offset 2
  uint32_t reserved;
  uint64_t pcilen;  // bytes of ROM image
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
  // pcilen bytes of romdata follow.

  uint8_t *romdata() { return reinterpret_cast<uint8_t *>(this) + sizeof(*this); }
  const uint8_t *romdata() const { return reinterpret_cast<const uint8_t *>(this) + sizeof(*this); }
};
static_assert(offsetof(pci_rom_node, vendor) == 16);
static_assert(offsetof(pci_rom_node, devid) == 18);
static_assert(offsetof(pci_rom_node, pcilen) == 24);
static_assert(offsetof(pci_rom_node, segment) == 32);
static_assert(offsetof(pci_rom_node, bus) == 40);
static_assert(offsetof(pci_rom_node, device) == 48);
static_assert(offsetof(pci_rom_node, function) == 56);
static_assert(sizeof(pci_rom_node) == 64);
inline constexpr uint32_t kPciRomNodeFixedPayload = sizeof(pci_rom_node) - sizeof(setup_data);

inline constexpr uint32_t kSetupDataE820Extension = 1;
inline constexpr uint32_t kSetupDataPciRom = 3;
inline constexpr uint32_t kSetupDataEfi = 4;  // left by a previous kernel
inline constexpr uint32_t kSetupDataAppleProperties = 5;
inline constexpr uint32_t kSetupDataCcBlob = 7;
inline constexpr uint32_t kSetupDataIndirect = 0x80000000;
// Highest type this kernel accepts, announced through kernel_info.setup_type_max.
inline constexpr uint32_t kSetupTypeMax = kSetupDataIndirect | 0x0A;

// Offset of the configuration-table address inside the payload of a kSetupDataEfi node.
inline constexpr size_t kSetupDataEfiTablesOffset = 0x10;

inline setup_data *setup_data_at(uint64_t address) {
  return reinterpret_cast<setup_data *>(static_cast<uintptr_t>(address));
}

inline uint8_t *setup_data_payload(setup_data *node) { return reinterpret_cast<uint8_t *>(node) + sizeof(setup_data); }

// Links node, whose type, len and payload the caller has filled, behind the last node of the chain,
// so that nodes a loader placed earlier stay in front and in their order.
inline void setup_data_append(boot_params &bp, setup_data *node) {
  node->next = 0;
  uint64_t address = reinterpret_cast<uintptr_t>(node);
  if (bp.hdr.setup_data == 0) {
    bp.hdr.setup_data = address;
    return;
  }
  setup_data *last = setup_data_at(bp.hdr.setup_data);
  while (last->next != 0) last = setup_data_at(last->next);
  last->next = address;
}

}  // namespace boot_protocol
