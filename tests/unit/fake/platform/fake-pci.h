// The fake firmware's PCI devices: one PCI I/O protocol per function, each on its own handle, with
// a 256-byte configuration space, a location, and optionally an option ROM (RomImage and RomSize).
// Configuration reads and writes at a given offset, and GetLocation, can be made to fail.
// DisconnectController is recorded in one log together with every configuration write, so that a
// test sees the order of the two.
//
// A Pci object installs DisconnectController on construction and puts the previous entry back on
// destruction; its devices remove their protocols when it goes. Declare it after the
// fake::Firmware it lives in.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "efi/devices/pci-io.h"
#include "fake/firmware/fake-firmware.h"

namespace fake {

class Pci;
class PciDevice;

struct PciIoInterface {
  EFI_PCI_IO_PROTOCOL protocol;
  PciDevice *owner;
};

struct PciAddress {
  uint64_t segment = 0;
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
};

class PciDevice {
 public:
  PciDevice(Pci &pci, PciAddress address, uint16_t vendor, uint16_t device_id, uint16_t class_code,
            uint16_t command);
  ~PciDevice();
  PciDevice(const PciDevice &) = delete;
  PciDevice &operator=(const PciDevice &) = delete;

  // Sets RomImage and RomSize to a copy of bytes (none when empty).
  void set_rom(std::vector<uint8_t> bytes);

  uint16_t config16(uint32_t offset) const;
  uint16_t command() const { return config16(PCI_COMMAND_OFFSET); }
  std::string name() const;  // "BB:DD.F"

  PciAddress address;
  std::array<uint8_t, 256> config{};
  std::vector<uint8_t> rom;
  // A read or write that touches an offset listed here fails with its status.
  std::map<uint32_t, EFI_STATUS> read_fail;
  std::map<uint32_t, EFI_STATUS> write_fail;
  EFI_STATUS location_status = EFI_SUCCESS;

  EFI_HANDLE handle() const { return handle_; }
  EFI_PCI_IO_PROTOCOL *protocol() { return &interface_.protocol; }

  EFI_STATUS access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  EFI_STATUS get_location(UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);

 private:
  Pci &pci_;
  PciIoInterface interface_{};
  EFI_HANDLE handle_ = nullptr;
};

class Pci {
 public:
  explicit Pci(Firmware &fw);
  ~Pci();
  Pci(const Pci &) = delete;
  Pci &operator=(const Pci &) = delete;

  // A function at address with these identity and command registers, on a new handle.
  PciDevice &add(PciAddress address, uint16_t vendor, uint16_t device_id, uint16_t class_code,
                 uint16_t command = 0x0007);

  // "disconnect BB:DD.F" and "write BB:DD.F OFFSET=VALUE" (hexadecimal), in call order.
  std::vector<std::string> log;
  // DisconnectController calls whose handle is not one of the devices.
  size_t foreign_disconnects = 0;

  Firmware &firmware() { return fw_; }
  EFI_STATUS disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

 private:
  Firmware &fw_;
  Pci *previous_;
  EFI_STATUS(EFIAPI *saved_disconnect_)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  std::deque<PciDevice> devices_;
};

}  // namespace fake
