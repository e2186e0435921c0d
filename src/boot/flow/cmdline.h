// What the stub was started with: the UEFI shell's arguments or the loaded image's LoadOptions, and
// the boot profile that a leading "@<number>" word selects.
#pragma once

#include <stdint.h>

#include "boot/image/pe.h"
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

// Chooses between the passed options in *cmdline and the embedded ".cmdline": the passed ones are
// used (and measured into PCR 12) unless Secure Boot is on and the image has its own, or Secure
// Boot is on in a confidential VM.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                         CHAR16 **cmdline, int *parameters_measured);

// Appends the addons' command-line text, then the SMBIOS extra text (outside confidential VMs),
// each sanitised, measured into PCR 12 and dropped when empty.
void append_extra_command_line(CHAR16 **cmdline, const CHAR16 *addon_cmdline, int *parameters_measured);

}  // namespace stub
