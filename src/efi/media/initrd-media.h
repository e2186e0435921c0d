// The device path under which a loader serves the initrd through LoadFile2. The stub installs its
// joined initrd here and the kernel image looks it up by exactly these bytes; the kernel image also
// publishes its initrd configuration table under the same GUID.
#pragma once

#include "efi/media/device-path.h"

inline constexpr EFI_GUID TAVIK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

inline constexpr VENDOR_MEDIA_DEVICE_PATH initrd_device_path_bytes =
    make_vendor_media_device_path(TAVIK_EFI_INITRD_MEDIA_GUID);
