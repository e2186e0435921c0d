// What the stub does for the kernel proper on Apple firmware: the firmware's device properties as
// a setup_data node, and the operating-system announcement that keeps some machines' second
// graphics device powered.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/bootparam.h"

namespace efi_stub STUB_HIDDEN {

// Both steps; the caller has checked that the firmware vendor is "Apple". The announcement is
// made on 64-bit firmware only. Nothing here stops the boot.
void efi_apple_set_up(boot_protocol::boot_params &page);

// The device-properties blob as an apple_properties_node (setup_data type 5) at the end of the
// page's chain, when the firmware has the protocol (of version 0x10000) and a blob.
void efi_apple_properties(boot_protocol::boot_params &page);

// "Mac OS X 10.9" from "Apple Inc." to the set-OS protocol, on the MacBook Pro models whose SMBIOS
// product name is in the model table.
void efi_apple_set_os();

}  // namespace efi_stub
