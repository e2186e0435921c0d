/* Placeholder, not yet built: the boot-protocol start-up code at the protected-mode start (_head).
 * Both entries stop the processor until the real start-up code replaces this file; it keeps the two
 * symbols, the section and the 0x200 distance between them. */
        .section .head.text, "ax"

        /* void startup_entry32(void): 32-bit protected mode, paging off, ESI = boot_params. */
        .code32
        .globl startup_entry32
        .hidden startup_entry32
startup_entry32:
        cli
1:      hlt
        jmp     1b

        /* void startup_entry64(void): 64-bit mode, RSI = boot_params. */
        .org    0x200
        .code64
        .globl startup_entry64
        .hidden startup_entry64
startup_entry64:
        cli
1:      hlt
        jmp     1b

/* The boot stack of the start-up code lives in the zero-filled data. */
        .section .bss.boot_stack, "aw", @nobits
        .balign 16
        .globl boot_stack
        .hidden boot_stack
boot_stack:
        .skip   0x4000
        .globl boot_stack_top
        .hidden boot_stack_top
boot_stack_top:
