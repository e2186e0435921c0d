/*
 * Models PCI devices as config-space bytes behind the PCI I/O protocol and replaces the
 * DisconnectController boot service. Successful config writes and disconnects go into the one log
 * of the Pci, so a test can check their order across devices. Protocol calls find their device
 * through the self pointer, while disconnect_controller has none and uses live_pci. Each Pci saves
 * the service pointer and the live instance it replaces, so nested instances must be destroyed in
 * reverse order.
 */
#include "fake/platform/fake-pci.h"

#include <cstdio>
#include <cstring>

namespace fake {

namespace {

Pci *live_pci = nullptr;

// The cast needs the protocol to sit at the start of PciIoInterface.
PciDevice &owner_of(EFI_PCI_IO_PROTOCOL *self) { return *reinterpret_cast<PciIoInterface *>(self)->owner; }

EFI_STATUS EFIAPI config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                              void *buffer) {
  return owner_of(self).access(false, width, offset, count, buffer);
}

EFI_STATUS EFIAPI config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                               void *buffer) {
  return owner_of(self).access(true, width, offset, count, buffer);
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                               UINTN *function) {
  return owner_of(self).get_location(segment, bus, device, function);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  return live_pci->disconnect(controller, driver, child);
}

size_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    case EfiPciIoWidthUint64:
      return 8;
    // Other widths, such as the FIFO and fill variants, give 0, which access refuses before it
    // divides by the unit.
    default:
      return 0;
  }
}

}  // namespace

PciDevice::PciDevice(Pci &pci, PciAddress at, uint16_t vendor, uint16_t device_id, uint16_t class_code,
                     uint16_t command)
    : address(at), pci_(pci) {
  // Copied in host byte order, which on a little-endian host is the byte order of PCI config
  // space.
  std::memcpy(&config[PCI_VENDOR_ID_OFFSET], &vendor, 2);
  std::memcpy(&config[PCI_DEVICE_ID_OFFSET], &device_id, 2);
  std::memcpy(&config[PCI_COMMAND_OFFSET], &command, 2);
  std::memcpy(&config[PCI_CLASS_DEVICE_OFFSET], &class_code, 2);
  EFI_PCI_IO_PROTOCOL &p = interface_.protocol;
  // Config-space access and GetLocation get real entry points below; code under test that starts
  // to use another member needs one added here.
  unsupported(p.PollMem);
  unsupported(p.PollIo);
  unsupported(p.Mem.Read);
  unsupported(p.Mem.Write);
  unsupported(p.Io.Read);
  unsupported(p.Io.Write);
  p.Pci.Read = config_read;
  p.Pci.Write = config_write;
  unsupported(p.CopyMem);
  unsupported(p.Map);
  unsupported(p.Unmap);
  unsupported(p.AllocateBuffer);
  unsupported(p.FreeBuffer);
  unsupported(p.Flush);
  p.GetLocation = fake::get_location;
  unsupported(p.Attributes);
  unsupported(p.GetBarAttributes);
  unsupported(p.SetBarAttributes);
  interface_.owner = this;
  handle_ = pci_.firmware().protocols.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &interface_.protocol);
}

PciDevice::~PciDevice() { pci_.firmware().protocols.uninstall(handle_, EFI_PCI_IO_PROTOCOL_GUID); }

void PciDevice::set_rom(std::vector<uint8_t> bytes) {
  rom = std::move(bytes);
  // RomImage points into rom's own storage, so the image has to be replaced through this method;
  // resizing rom directly could leave the published pointer and size stale.
  interface_.protocol.RomImage = rom.empty() ? nullptr : rom.data();
  interface_.protocol.RomSize = rom.size();
}

uint16_t PciDevice::config16(uint32_t offset) const {
  uint16_t v;
  std::memcpy(&v, &config.at(offset), 2);
  return v;
}

// Hexadecimal bus, device and function, such as 00:1f.3. The segment is left out, so devices that
// differ only in segment look the same in the log.
std::string PciDevice::name() const {
  char text[16];
  std::snprintf(text, sizeof(text), "%02x:%02x.%x", address.bus, address.device, address.function);
  return text;
}

EFI_STATUS PciDevice::access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer) {
  const size_t unit = width_bytes(width);
  // Dividing the remaining space avoids overflow in unit * count. In a 256-byte space, a 32-bit
  // access at offset 252 has room for (256 - 252) / 4 = 1 unit, so count 2 is refused.
  if (unit == 0 || !buffer || count == 0 || offset > config.size() || count > (config.size() - offset) / unit)
    return EFI_INVALID_PARAMETER;
  const size_t bytes = unit * count;
  const auto &fails = write ? write_fail : read_fail;
  // A staged offset fails any access that covers it: offset 4 fails a 4-byte access at 2 but not
  // one at 0. The failed access copies nothing and is not logged.
  for (const auto &[at, status] : fails)
    if (at >= offset && at < offset + bytes) return status;
  // Reads leave no log entry.
  if (!write) {
    std::memcpy(buffer, &config[offset], bytes);
    return EFI_SUCCESS;
  }
  std::memcpy(&config[offset], buffer, bytes);
  uint64_t value = 0;
  // The log shows at most the first 8 bytes as one number. On a little-endian host, a 16-bit write
  // of 6 at offset 4 ends in "04=0006".
  std::memcpy(&value, buffer, bytes < 8 ? bytes : 8);
  char entry[64];
  std::snprintf(entry, sizeof(entry), "write %s %02x=%04llx", name().c_str(), offset,
                static_cast<unsigned long long>(value));
  pci_.log.push_back(entry);
  return EFI_SUCCESS;
}

EFI_STATUS PciDevice::get_location(UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  if (location_status != EFI_SUCCESS) return location_status;
  if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  *segment = address.segment;
  *bus = address.bus;
  *device = address.device;
  *function = address.function;
  return EFI_SUCCESS;
}

Pci::Pci(Firmware &fw)
    : fw_(fw), previous_(live_pci), saved_disconnect_(fw.boot_services.DisconnectController) {
  live_pci = this;
  fw_.boot_services.DisconnectController = disconnect_controller;
}

Pci::~Pci() {
  // Each device uninstalls its protocol through this Pci, so the devices must go while it is still
  // intact.
  devices_.clear();
  fw_.boot_services.DisconnectController = saved_disconnect_;
  live_pci = previous_;
}

PciDevice &Pci::add(PciAddress address, uint16_t vendor, uint16_t device_id, uint16_t class_code, uint16_t command) {
  return devices_.emplace_back(*this, address, vendor, device_id, class_code, command);
}

EFI_STATUS Pci::disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  for (const PciDevice &d : devices_) {
    if (d.handle() != controller) continue;
    std::string entry = "disconnect " + d.name();
    // The call still succeeds; the suffix lets a test notice that more than a plain disconnect of
    // the controller was asked for.
    if (driver || child) entry += " (with driver or child)";
    log.push_back(entry);
    return EFI_SUCCESS;
  }
  // Handles that belong to none of these devices are counted, not logged.
  foreign_disconnects++;
  return EFI_INVALID_PARAMETER;
}

}  // namespace fake
