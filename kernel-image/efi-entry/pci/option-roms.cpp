// The option ROMs of the PCI devices, copied into setup_data for the kernel: the firmware read them
// from the devices, and some devices no longer show their ROM once the firmware is done with them.
#include "efi-entry/pci/pci.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/pci/pci-access.h"
#include "efi-entry/print/print.h"

#include "boot-protocol/setup-data.h"
#include "early-boot/text/string-routines.h"

namespace efi_stub {
namespace {

using boot_protocol::pci_rom_node;

// The device's identity into node; false (after a message where one is due) when it cannot be read.
bool fill_identity(EFI_PCI_IO_PROTOCOL *pci, pci_rom_node *node) {
  uint16_t vendor, devid;
  if (EFI_ERROR(pci_config_read16(pci, PCI_VENDOR_ID_OFFSET, &vendor))) {
    efi_log_printf(STUB_ERR "ERROR: Failed to read rom->vendor\n");
    return false;
  }
  node->vendor = vendor;
  if (EFI_ERROR(pci_config_read16(pci, PCI_DEVICE_ID_OFFSET, &devid))) {
    efi_log_printf(STUB_ERR "ERROR: Failed to read rom->devid\n");
    return false;
  }
  node->devid = devid;
  pci_location location;
  if (EFI_ERROR(pci_get_location(pci, &location))) return false;
  node->segment = location.segment;
  node->bus = location.bus;
  node->device = location.device;
  node->function = location.function;
  return true;
}

// One device's ROM as a node at the end of page's chain, when it has one that can be passed on.
void collect_rom(boot_protocol::boot_params &page, EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
  if (pci == nullptr) return;
  const uint64_t rom_size = efi_field(pci, &EFI_PCI_IO_PROTOCOL::RomSize);
  const void *rom = efi_field(pci, &EFI_PCI_IO_PROTOCOL::RomImage);
  if (rom == nullptr || rom_size == 0 || rom_size > kMaxOptionRomSize) return;

  pci_rom_node *node = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, sizeof(pci_rom_node) + rom_size,
                                  reinterpret_cast<void **>(&node));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to allocate memory for 'rom'\n");
    return;
  }
  early::memset(node, 0, sizeof(*node));
  node->data.type = boot_protocol::kSetupDataPciRom;
  node->data.len = static_cast<uint32_t>(rom_size + boot_protocol::kPciRomNodeFixedPayload);
  node->pcilen = rom_size;
  if (!fill_identity(pci, node)) {
    efi_pool_release(&node);
    return;
  }
  early::memcpy(node->romdata(), rom, rom_size);
  boot_protocol::setup_data_append(page, &node->data);
}

}  // namespace

void efi_collect_pci_roms(boot_protocol::boot_params *page) {
  EFI_HANDLE *handles;
  UINTN count;
  if (EFI_ERROR(pci_io_handles(&handles, &count))) return;
  for (UINTN i = 0; i < count; i++) collect_rom(*page, efi_handle_at(handles, i));
  efi_pool_release(&handles);
}

}  // namespace efi_stub
