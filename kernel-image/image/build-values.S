#include "early-boot/placement/version-banner.h"

/* Sizes of the kernel proper that the image's code reads. The link leaves them 0; tools/kimage-build
 * writes the values that tools/payload-build measured, so no code may fold them at compile time. */
        .section .rodata.build_values, "a"
        .balign 8

        .globl kernel_memory_size
        .hidden kernel_memory_size
kernel_memory_size:             /* u64: from the kernel's text start to the end of its zero-filled data */
        .quad 0

        .globl kernel_text_bytes
        .hidden kernel_text_bytes
kernel_text_bytes:              /* u64: length of the placed kernel's executable text */
        .quad 0

        .globl payload_size
        .hidden payload_size
payload_size:                   /* u32: length of kernel_payload, trailer included */
        .long 0

        .globl unpacked_size
        .hidden unpacked_size
unpacked_size:                  /* u32: the kernel ELF file plus its relocation table */
        .long 0

        /* The build identification text (NUL-terminated, zeros after it) that the randomness hash
         * starts from: kimage-build writes the kernel version, the payload's digest and the build
         * time here. */
        .globl version_banner
        .hidden version_banner
        .globl version_banner_end
        .hidden version_banner_end
version_banner:
        .zero   KIMAGE_VERSION_BANNER_SPACE
version_banner_end:
