// The image's fixed records besides its header: the ".compat" list and kernel_info.
#pragma once

#include "boot-protocol/compat.h"
#include "boot-protocol/kernel-info.h"
#include "boot-protocol/setup-data.h"
#include "efi/pe.h"

namespace kimage {

// One IA-32 record naming mixed_pe_entry32, then the zero record that ends the list. The entry's
// image offset depends on the build and is written by tools/kimage-build.
inline constexpr boot_protocol::compat_entry kCompatEntries[2] = {
    {boot_protocol::kCompatTypeEntryPoint, boot_protocol::kCompatEntrySize, pe::kMachineI386, 0},
    {0, 0, 0, 0},
};

inline constexpr boot_protocol::kernel_info kKernelInfo = {
    boot_protocol::kKernelInfoMagic,
    sizeof(boot_protocol::kernel_info),
    sizeof(boot_protocol::kernel_info),  // no variable data
    boot_protocol::kSetupTypeMax,
};
static_assert(kKernelInfo.setup_type_max == 0x8000000A);

}  // namespace kimage
