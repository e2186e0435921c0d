/* Entry of the test kernel, and the references that show whether it was relocated correctly.
 *
 * The kernel runs where it was placed, on the identity map its loader left: the code is
 * position-independent, and the absolute addresses below (which point into the kernel map, not
 * mapped here) are only read as numbers, never followed. */

        .section .text.entry, "ax"
        .code64
        .globl test_kernel_entry
        .hidden test_kernel_entry
        /* Entered in 64-bit mode with RSI = boot_params and a stack that is used only to read
         * RFLAGS. Nothing clears the zero-filled data for us: the unpacker leaves the rest of the
         * decompressed file there. */
test_kernel_entry:
        pushfq                          /* RFLAGS as the loader left them, for the report */
        popq    %r13
        cld
        cli
        movq    %rsi, %r12
        leaq    __bss_start(%rip), %rdi
        leaq    __bss_end(%rip), %rcx
        subq    %rdi, %rcx
        xorl    %eax, %eax
        rep stosb
        leaq    test_kernel_stack_top(%rip), %rsp
        movq    %r12, %rdi
        movq    %r13, %rsi
        call    test_kernel_main        /* (boot_params, entry RFLAGS); never returns */
1:      hlt
        jmp     1b

        .section .bss.stack, "aw", @nobits
        .balign 16
test_kernel_stack:
        .skip   0x8000
        .globl test_kernel_stack_top
        .hidden test_kernel_stack_top
test_kernel_stack_top:

/* 64-bit references: pairs of the absolute address (R_X86_64_64, moved by the relocation table)
 * and the distance from the pair's second word to the same symbol (R_X86_64_PC64, never moved). */
        .section .data.reloc_probe, "aw"
        .balign 8
        .globl reloc_probe_table64
        .hidden reloc_probe_table64
reloc_probe_table64:
        .quad   test_kernel_entry
        .quad   test_kernel_entry - .
        .quad   reloc_probe_table64
        .quad   reloc_probe_table64 - .
        .quad   test_kernel_stack_top
        .quad   test_kernel_stack_top - .
        .quad   reloc_probe_marker
        .quad   reloc_probe_marker - .
        .globl reloc_probe_table64_end
        .hidden reloc_probe_table64_end
reloc_probe_table64_end:

        .section .rodata.reloc_probe, "a"
reloc_probe_marker:
        .asciz  "reloc-probe"

/* size_t reloc_probe_read32(struct reloc_probe_pair out[4]): 32-bit references. Each pair is the
 * sign-extended immediate of a movq $symbol (R_X86_64_32S, moved by the relocation table) and the
 * address of the same symbol taken RIP-relative. Returns the number of pairs. */
        .section .text.reloc_probe, "ax"
        .macro reference32 symbol, slot
        movq    $\symbol, %rax
        movq    %rax, 16*\slot(%rdi)
        leaq    \symbol(%rip), %rax
        movq    %rax, 16*\slot+8(%rdi)
        .endm

        .globl reloc_probe_read32
        .hidden reloc_probe_read32
reloc_probe_read32:
        reference32 test_kernel_entry, 0
        reference32 reloc_probe_table64, 1
        reference32 test_kernel_stack_top, 2
        reference32 reloc_probe_marker, 3
        movl    $4, %eax
        ret
