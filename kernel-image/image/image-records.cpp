// Places the image header, the ".compat" records and kernel_info. The linker script puts each
// section at its fixed offset; nothing here refers to an address, so the link adds no relocation.
#include "image/image-header.h"
#include "image/image-records.h"

extern "C" {

[[gnu::used, gnu::section(".head.header")]] const kimage::image_header kimage_header = kimage::kImageHeader;

[[gnu::used, gnu::section(".head.compat")]] const boot_protocol::compat_entry kimage_compat_entries[2] = {
    kimage::kCompatEntries[0], kimage::kCompatEntries[1]};

// Found by boot loaders through kernel_info_offset.
[[gnu::used, gnu::section(".rodata.kernel_info")]] const boot_protocol::kernel_info kernel_info = kimage::kKernelInfo;

}
