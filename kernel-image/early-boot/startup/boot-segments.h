/* The boot GDT's selectors, the boot-parameters offsets and the page-table area's size that the
 * start-up assembly uses, in one place for the assembly, the C++ code (which checks them against
 * the records) and the image build. Plain #defines, so that the assembler's preprocessor reads the
 * same file. */
#pragma once

/* Selectors of the boot GDT (startup/startup.S). */
#define BOOT_CODE32_SELECTOR 0x08 /* 32-bit code, base 0, limit 4 GiB */
#define BOOT_CODE64_SELECTOR 0x10 /* 64-bit code */
#define BOOT_DATA_SELECTOR 0x18   /* data, base 0, limit 4 GiB */
#define BOOT_TSS_SELECTOR 0x20    /* 64-bit TSS descriptor, two slots */
#define BOOT_GDT_LIMIT 0x2F       /* 6 slots of 8 bytes */

/* boot_params fields (boot-protocol/bootparam.h) the start-up code reads or writes. */
#define BP_SCRATCH 0x1E4          /* u32, the one-word stack of the 32-bit entry's first call */
#define BP_KERNEL_ALIGNMENT 0x230 /* hdr.kernel_alignment, u32 */
#define BP_INIT_SIZE 0x260        /* hdr.init_size, u32 */

/* The boot stack, in the zero-filled data. */
#define BOOT_STACK_SIZE 0x10000

/* The default output address: the kernel's link address. */
#define KERNEL_LOAD_MINIMUM 0x1000000

/* The page-table area at the end of the image (image/kimage.ld), in 4 KiB pages: the identity
 * mapping's pool, whose first pages hold the tables the 32-bit start-up code builds, then the page
 * the paging-level switch may take for a new top-level table. */
#define STARTUP_TABLE_PAGES 6
#define PAGE_TABLE_POOL_PAGES 32
#define PAGE_TABLE_AREA_PAGES (PAGE_TABLE_POOL_PAGES + 1)
