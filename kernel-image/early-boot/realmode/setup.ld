/* The real-mode setup, linked on its own at segment offset 0: an address here is an offset into the
 * setup segment, which begins with the image's boot sector. The image's own link carries the loaded
 * part (from setup_start at 0x26C to the signature) as a blob right after the setup header and
 * asserts that it ends by 0x4000, where ".compat" begins. The zero-filled data lies past the setup
 * sectors, which end at 0x5000 (after ".compat"), inside the 64 KiB segment; the heap follows it. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(setup_start)

SECTIONS {
  /* The setup header of the image's own link, as the loader left it. */
  setup_hdr = 0x1F1;

  . = 0x26C;
  .text : {
    KEEP(*(.text.setup_start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* The last four bytes of the loaded part: a loader that loaded less leaves something else. */
  .signature : {
    setup_sig = .;
    LONG(0x5A5AAA55)
  }
  setup_loaded_end = .;

  . = 0x5000;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    _end = .;
  }

  ASSERT(setup_start == 0x26C, "setup_start must begin the setup at 0x26C")
  ASSERT(setup_loaded_end <= 0x4000, "the real-mode setup must end by 0x4000, where .compat begins")
  ASSERT(_end <= 0x8000, "the setup's data must leave room for the heap and the stack")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
