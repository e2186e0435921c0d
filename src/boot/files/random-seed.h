// The random seed: at every boot the stub derives two seeds from everything it can get (the seed a
// previous boot component left in the configuration table, the firmware's RNG, the system token a
// boot manager set, the seed file on the ESP, the monotonic counter and the time), writes one back
// to "\loader\random-seed" for the next boot and hands the other to the kernel in the random-seed
// configuration table.
//
// Every buffer that held seed or token bytes is overwritten with zeros before it is released.
#pragma once

#include <stddef.h>

#include "efi/media/file-system.h"
#include "efi/protocols.h"

namespace stub {

inline constexpr size_t kRandomSeedSize = 32;
inline constexpr size_t kRandomSeedFileMax = 32768;

// Refreshes the seed file on the ESP of the disk the image was loaded from and installs a new seed
// table. Skipped when a boot manager announced that it did so already (LoaderFeatures bit 6), and
// silently when the image has no device, the disk no ESP or the ESP no usable volume. Nothing is
// returned: every failure is reported or silent, and the boot goes on.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// The refresh on an open volume, which stays open. Refuses to derive anything from nothing: when
// neither a previous table of at least 32 bytes nor 32 RNG bytes are to be had, a system token of
// at least 32 bytes must stand in, and under Secure Boot even that does not do.
void process_random_seed(EFI_FILE_PROTOCOL *root_dir);

// 32 bytes from the firmware's RNG protocol (default algorithm) into buffer. EFI_NOT_FOUND without
// a protocol; a generator that is merely not ready (EFI_NOT_READY) is silent as well, any other
// failure is logged as a warning.
EFI_STATUS acquire_rng(uint8_t buffer[kRandomSeedSize]);

// The LoaderSystemToken variable, in new memory (*ret_token, *ret_size > 0) that the caller zeroes
// and frees. An absent variable is EFI_NOT_FOUND, silently; a failed read or an empty value is
// logged and fails.
EFI_STATUS acquire_system_token(void **ret_token, size_t *ret_size);

}  // namespace stub
