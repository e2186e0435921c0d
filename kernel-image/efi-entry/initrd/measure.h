// PCR 9 measurements of the EFI entry stub: the initrd and the raw load options, each as an
// EV_EVENT_TAG event with an 8-bit description, through TCG2 when the firmware has it, else
// through the confidential-computing measurement protocol.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Rows of the measurement event table.
inline constexpr uint32_t kMeasureInitrd = 0;       // PCR 9, PCR9_INITRD_TAG, "Tavik initrd"
inline constexpr uint32_t kMeasureLoadOptions = 1;  // PCR 9, PCR9_LOAD_OPTIONS_TAG, "LOADED_IMAGE::LoadOptions"

// Hashes size bytes at data into the row's register and logs the row's tagged event. Success, or
// EFI_UNSUPPORTED (nothing printed) when neither measurement protocol exists, or the failing call's
// status after a warning naming the event index.
EFI_STATUS efi_measure_event_data(uint64_t data, uint64_t size, uint32_t event_index);

}  // namespace efi_stub
