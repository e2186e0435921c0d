/* The test kernel: linked like a kernel proper, for physical 0x1000000 and virtual
 * 0xFFFFFFFF81000000, with its executable text and read-only data in one segment and its data in a
 * second one 2 MiB further. e_entry is the physical address of the entry, as the unpacker expects. */
KERNEL_PHYSICAL = 0x1000000;
KERNEL_VIRTUAL = 0xFFFFFFFF81000000;

ENTRY(test_kernel_entry_physical)

PHDRS {
  text PT_LOAD FLAGS(5);   /* R X */
  data PT_LOAD FLAGS(6);   /* R W */
}

SECTIONS {
  . = KERNEL_VIRTUAL;
  _text = .;
  .text : AT(KERNEL_PHYSICAL) {
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    *(.rodata .rodata.*)
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  _end = .;

  test_kernel_entry_physical = test_kernel_entry - KERNEL_VIRTUAL + KERNEL_PHYSICAL;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
