// What the EFI entry stub does with the firmware's PCI I/O protocol instances: the option ROMs it
// hands to the kernel, and the stop of bus-master DMA before the kernel takes over the memory.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// The largest ROM image passed on; the kernel gets larger ones from nowhere.
inline constexpr uint64_t kMaxOptionRomSize = 0x1000000;  // 16 MiB

// Copies the option ROM that the firmware holds for each PCI function (RomImage, RomSize of 1 to
// kMaxOptionRomSize bytes) into a pci_rom_node of EfiLoaderData pool, appended to page's
// setup_data chain in handle order behind the nodes already there. A device whose ROM cannot be
// copied is reported or skipped; nothing here stops the boot.
void efi_collect_pci_roms(boot_protocol::boot_params *page);

// Stops bus-master DMA of PCI devices before the kernel takes over their memory, for
// "efi=disable_early_pci_dma": disconnects the firmware drivers of every device behind a bridge
// (bus above 0) except VGA display controllers, then clears the bus-master bit of every
// PCI-to-PCI bridge. Run first by efi_leave_boot_services; failures are reported or skipped.
void efi_stop_pci_dma();

}  // namespace efi_stub
