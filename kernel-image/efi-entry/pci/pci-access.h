// Small reads and writes through one PCI I/O protocol instance, shared by the option-ROM copy and
// the DMA stop.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"
#include "efi/devices/pci-io.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// The handles that carry PCI I/O, as a pool buffer the caller frees (efi_pool_release), and
// their number.
EFI_STATUS pci_io_handles(EFI_HANDLE **handles, UINTN *count);

// The PCI I/O instance on handle, or null when there is none.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle);

// One 16-bit configuration register.
EFI_STATUS pci_config_read16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value);
EFI_STATUS pci_config_write16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t value);

struct pci_location {
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
};

// GetLocation; the values are zero-extended where the firmware's UINTN is 32 bits wide.
EFI_STATUS pci_get_location(EFI_PCI_IO_PROTOCOL *pci, pci_location *out);

}  // namespace efi_stub
