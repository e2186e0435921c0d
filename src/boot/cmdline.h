// What the stub was started with: the UEFI shell's arguments or the loaded image's LoadOptions, and
// the boot profile that a leading "@<number>" word selects.
#pragma once

#include <stdint.h>

#include "efi/protocols.h"

namespace stub {

// cmdline: a new string or NULL; profile: 0 unless a profile word selects another.
void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile);

// The LoadOptions form, on a command line that starts with '@': "@<digits>" alone or followed by a
// space selects the profile, and the rest after that one space becomes the command line.
void parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile);

// The shell form: the argument must be exactly '@' and digits. Returns whether it was a profile word.
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);

// In place: drops leading and trailing blanks and control characters, turns the others into spaces.
void sanitize_cmdline(CHAR16 *s);

}  // namespace stub
