/* The kernel image, linked at image offset 0 so that an image offset is also a file offset once
 * llvm-objcopy has flattened the link. tools/kimage-build checks the result and fills the header
 * fields that depend on it. */
ENTRY(efi_image_entry)

SECTIONS {
  /* MS-DOS stub, PE header, setup header at 0x1F1, real-mode setup from 0x26C up to ".compat". The
   * PE headers end at 0x1000, where the ".setup" section begins. */
  .header 0 : {
    KEEP(*(.head.header))
    ASSERT(. == 0x26C, "the image header must end at 0x26C");
    /* The real-mode setup, a blob of its own 16-bit link (early-boot/realmode/setup.ld). */
    realmode_setup_entry = .;
    KEEP(*(.head.realmode))
    . = ALIGN(0x4000);
  } =0
  ASSERT(realmode_setup_entry == 0x26C, "the setup header's jump leads to 0x26C")
  ASSERT(SIZEOF(.header) == 0x4000, "the real-mode setup must end at 0x4000")

  .compat 0x4000 : {
    KEEP(*(.head.compat))
    . = ALIGN(0x1000);
  } =0
  ASSERT(SIZEOF(.compat) == 0x1000, "the .compat section is one page")

  /* Protected-mode part: start-up code, the compressed kernel, then the rest of the code and the
   * read-only data. */
  .text 0x5000 : {
    _head = .;
    KEEP(*(.head.text))
    kernel_payload = .;
    KEEP(*(.kernel_payload))
    kernel_payload_end = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(0x1000);
    _etext = .;
  }
  ASSERT(startup_entry32 == _head, "startup_entry32 starts the protected-mode part")
  ASSERT(startup_entry64 == _head + 0x200, "startup_entry64 lies 0x200 after startup_entry32")
  ASSERT(efi_handover_entry64 == efi_handover_entry32 + 0x200, "the hand-over entries lie 0x200 apart")

  /* Initialised data up to a file-alignment boundary. The globals that the boot-loader road's
   * start-up code writes before the image copies itself (EARLY_KEPT_ACROSS_COPY, the boot GDT) come
   * first, in a section of their own that tools/kimage-build finds by its name. */
  .data.kept : {
    _data = .;
    KEEP(*(.data.kept))
  }
  .data : {
    *(.data .data.*)
    . = ALIGN(0x200);
    _edata = .;
  }
  /* The zero-filled data, which the file does not hold. The copied part of the boot-loader road is
   * _head to _bss; startup_relocated clears _bss to _ebss in the copy. */
  .bss (NOLOAD) : {
    . = ALIGN(0x1000);
    _bss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    _ebss = .;
  }
  /* The page-table area ends the image's memory footprint: outside the copied part and outside
   * what the copy clears. Pages 0-31 are the identity mapping's pool (pages 0-5 the 32-bit start-up
   * tables), page 32 the paging-level switch's new top-level table. */
  .page_tables (NOLOAD) : {
    page_table_area = .;
    . += 33 * 0x1000;
    image_end = .;
    _end = .;
  }
  ASSERT(ADDR(.data.kept) + SIZEOF(.data.kept) <= _edata, "globals kept across the self-copy lie in the initialised data")
  ASSERT(_bss >= _edata, "the zero-filled data follows the initialised data")
  ASSERT(page_table_area == _ebss, "the page-table area follows the zero-filled data")
  ASSERT(startup_relocated >= kernel_payload_end && startup_relocated < _etext, "startup_relocated lies in the copied code after the payload")
  ASSERT(boot_stack_top > _bss && boot_stack_top <= _ebss, "the boot stack lies in the zero-filled data")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
