// The firmware's measured-boot event log, copied into a configuration table of its own: the log
// lives in boot-services memory and is gone once the kernel proper runs.
#pragma once

#include "efi-entry/visibility.h"

namespace efi_stub STUB_HIDDEN {

// Copies the TCG2 protocol's log (crypto-agile, else TPM 1.2) or, without TCG2, the CC measurement
// protocol's crypto-agile log into a tpm_event_log_table under TPM_LOG_TABLE_GUID, with the bytes
// the final-events table already holds for a crypto-agile log. Without a log, or with one whose
// bounds make no sense (the last entry below the first, a length that wraps), nothing is
// published; only a failed allocation is reported.
void efi_publish_tpm_log();

}  // namespace efi_stub
