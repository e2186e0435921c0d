// Measurement of what the stub hands on: sections into PCR 11, kernel parameters into PCR 12, system
// extensions into PCR 13. Every operation reports through *ret_measured whether the event reached a
// register: true only when at least one register (a confidential-computing measurement register or
// a TPM PCR) recorded it and no attempted recording failed. An absent protocol is not a failure: the
// result is EFI_SUCCESS and not measured. A failing firmware call returns its status with
// *ret_measured false, and none of the operations retries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/security/tcg2.h"

namespace stub {

inline constexpr uint32_t kPcrKernelImage = 11;       // the image's sections
inline constexpr uint32_t kPcrKernelParameters = 12;  // command lines, profile, credentials, addons
inline constexpr uint32_t kPcrSysexts = 13;           // the system extension archive

// The TCG2 protocol when it reports a TPM, else NULL.
EFI_TCG2_PROTOCOL *tcg2_protocol_find();

// An EV_IPL event whose data is size bytes at data and whose description is the UTF-16 text with
// its NUL. It goes to the confidential-computing protocol first (when one with a TCG2-format log
// exists) and then also to the TPM; a CC failure stops before the TPM. pcrindex UINT32_MAX measures
// nothing and succeeds; any other requires a description.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, size_t size, const CHAR16 *description,
                             bool *ret_measured);

// An EV_EVENT_TAG event into PCR 12, through the TPM only, tagged event_id, whose tagged data is
// the UTF-16 description with its NUL.
EFI_STATUS tpm_log_tagged_event(const void *data, size_t size, uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured);

// The options text with its NUL into PCR 12, described by itself. Logs its own failure.
EFI_STATUS tpm_log_load_options(const CHAR16 *options, bool *ret_measured);

// Section data into PCR 11, described by the 8-bit section name converted to UTF-16.
EFI_STATUS tpm_log_section_event(const void *data, size_t size, const char *section_name, bool *ret_measured);

// Folds one measured result into a measurement flag of the main flow: -1 nothing measured yet,
// 0 something went unmeasured, 1 everything measured. The first result sets the flag; after that
// it stays 1 only while every result is measured.
constexpr int combine_measured_flag(int flag, bool measured) {
  return flag == -1 ? int{measured} : int{flag == 1 && measured};
}

}  // namespace stub
