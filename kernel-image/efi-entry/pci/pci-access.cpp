/*
 * Wraps the firmware's PCI I/O calls for callers that fetch the handle list, turn each handle into
 * an instance, then query that instance; failures come back as a status or null, never as a
 * message.
 */
#include "efi-entry/pci/pci-access.h"

#include "efi-entry/efi-call.h"

namespace efi_stub {

EFI_STATUS pci_io_handles(EFI_HANDLE **handles, UINTN *count) {
  *handles = nullptr;
  *count = 0;
  return efi_bs_call(&EFI_BOOT_SERVICES::LocateHandleBuffer, ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, count,
                     handles);
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&pci));
  // The status decides, so callers need only a null test to skip a handle.
  return EFI_ERROR(status) ? nullptr : pci;
}

EFI_STATUS pci_config_read16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  // The count is in units of the width: 1 moves two bytes at byte offset.
  return efi_protocol_group_call(pci, &EFI_PCI_IO_PROTOCOL::Pci, &EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Read,
                                 EfiPciIoWidthUint16, offset, UINTN{1}, value);
}

EFI_STATUS pci_config_write16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t value) {
  return efi_protocol_group_call(pci, &EFI_PCI_IO_PROTOCOL::Pci, &EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Write,
                                 EfiPciIoWidthUint16, offset, UINTN{1}, &value);
}

EFI_STATUS pci_get_location(EFI_PCI_IO_PROTOCOL *pci, pci_location *out) {
  *out = {};
  // Zeroed first because 32-bit firmware writes only the low four bytes of each.
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  EFI_STATUS status = efi_protocol_call(pci, &EFI_PCI_IO_PROTOCOL::GetLocation, &segment, &bus, &device, &function);
  // Here out stays all zero, which also reads as bus 0, so the status must be checked.
  if (EFI_ERROR(status)) return status;
  *out = {segment, bus, device, function};
  return EFI_SUCCESS;
}

}  // namespace efi_stub
