// The stop of PCI bus-master DMA before the kernel takes over memory that firmware drivers may
// still have devices write into.
#include "efi-entry/pci/pci.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/pci/pci-access.h"
#include "efi-entry/print/print.h"

namespace efi_stub {
namespace {

// Devices behind a bridge lose their firmware drivers, and with them the DMA those drivers set
// up; a VGA controller keeps its driver so that the console stays.
void disconnect_behind_bridges(const EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    const EFI_HANDLE handle = efi_handle_at(handles, i);
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr) continue;
    pci_location location;
    if (EFI_ERROR(pci_get_location(pci, &location)) || location.bus == 0) continue;
    uint16_t class_code;
    if (EFI_ERROR(pci_config_read16(pci, PCI_CLASS_DEVICE_OFFSET, &class_code))) continue;
    if (class_code == PCI_CLASS_DISPLAY_VGA) continue;
    efi_bs_call(&EFI_BOOT_SERVICES::DisconnectController, handle, nullptr, nullptr);
  }
}

// Without bus mastering on the bridges nothing behind them reaches memory.
void stop_bridge_bus_mastering(const EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(efi_handle_at(handles, i));
    if (pci == nullptr) continue;
    uint16_t class_code, command;
    if (EFI_ERROR(pci_config_read16(pci, PCI_CLASS_DEVICE_OFFSET, &class_code))) continue;
    if (class_code != PCI_CLASS_BRIDGE_P2P) continue;
    if (EFI_ERROR(pci_config_read16(pci, PCI_COMMAND_OFFSET, &command))) continue;
    if ((command & PCI_COMMAND_BUS_MASTER) == 0) continue;
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (EFI_ERROR(pci_config_write16(pci, PCI_COMMAND_OFFSET, command)))
      efi_log_printf(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void efi_stop_pci_dma() {
  EFI_HANDLE *handles;
  UINTN count;
  if (EFI_ERROR(pci_io_handles(&handles, &count))) {
    efi_log_printf(STUB_ERR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }
  // Every driver goes before any bridge stops: a driver being stopped may still talk to its device.
  disconnect_behind_bridges(handles, count);
  stop_bridge_bus_mastering(handles, count);
  efi_pool_release(&handles);
}

}  // namespace efi_stub
