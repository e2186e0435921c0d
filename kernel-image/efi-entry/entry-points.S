/* The EFI entry points that need assembly: the hand-over pair, whose places the boot protocol fixes
 * (the 64-bit one 0x200 after the 32-bit one), the IA-32 PE entry of the ".compat" record, and the
 * jump into the kernel. The two 32-bit entries continue in mixed_entry32 (mixed/mixed-entry.S).
 * The PE entry efi_image_entry and everything after the entries are C++ (kernel-image/efi-entry/). */
        .section .text.efi_entry, "ax"

        /* uint32_t mixed_pe_entry32(handle, system table): the IA-32 entry of the ".compat" record,
         * 32-bit UEFI calling convention. A processor without long mode gets EFI_UNSUPPORTED (32-bit
         * form) back. Leaf 0x80000001 is read only once leaf 0x80000000 reports it: a processor
         * without it answers with the data of its highest basic leaf (Intel SDM vol. 2A, CPUID).
         * With long mode the return address is dropped and mixed_entry32 goes on with no page; it
         * does not come back. */
        .code32
        .globl mixed_pe_entry32
        .hidden mixed_pe_entry32
mixed_pe_entry32:
        pushl   %ebx                            /* CPUID writes EBX, which the caller keeps */
        movl    $0x80000000, %eax
        cpuid
        cmpl    $0x80000001, %eax
        jb      1f
        movl    $0x80000001, %eax
        cpuid
        btl     $29, %edx                       /* EDX bit 29: Intel 64 / long mode */
        jnc     1f
        popl    %ebx
        addl    $4, %esp                        /* the handle at the stack pointer */
        xorl    %ebx, %ebx                      /* no page */
        jmp     mixed_entry32
1:      popl    %ebx
        movl    $0x80000003, %eax
        ret

        /* void efi_handover64_start(handle, system table, boot_params): System V, from
         * efi_handover_entry64. The hand-over loader gives no guarantee about the image's
         * zero-filled data, so all of it (_bss to _end, the early heap and the page-table areas
         * among it) is cleared before any C++ runs. Nothing here is on that data: the stack is the
         * loader's. RSP is as the loader's call left it, so efi_stub_entry sees an ordinary call. */
        .code64
efi_handover64_start:
        cld
        movq    %rdi, %r8
        movq    %rdx, %r9
        leaq    _bss(%rip), %rdi
        leaq    _end(%rip), %rcx
        subq    %rdi, %rcx
        xorl    %eax, %eax
        rep stosb
        movq    %r8, %rdi
        movq    %r9, %rdx
        jmp     efi_stub_entry

        /* void efi_enter_kernel(uint64_t entry, boot_params *page): boot services are gone.
         * Interrupts go off first; the page travels in RSI, as the System V call already put it,
         * and no other register carries anything for the kernel. */
        .globl efi_enter_kernel
        .hidden efi_enter_kernel
efi_enter_kernel:
        cli
        movq    %rdi, %rax
        xorl    %edi, %edi
        xorl    %edx, %edx
        xorl    %ecx, %ecx
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        jmp     *%rax

        .section .text.efi_handover, "ax"
        .balign 16
        /* void efi_handover_entry32(void): protected-mode start + handover_offset; 32-bit call with
         * return address, image handle, system table and boot_params on the stack, and no return.
         * The zero-filled data (_bss to _end, the mixed-mode page tables among it) is cleared as on
         * the 64-bit hand-over entry; then the return address is dropped and mixed_entry32 goes on
         * with the page in EBX. */
        .code32
        .globl efi_handover_entry32
        .hidden efi_handover_entry32
efi_handover_entry32:
        cli
        cld
        call    1f
1:      popl    %eax
        leal    (_bss - 1b)(%eax), %edi
        leal    (_end - 1b)(%eax), %ecx
        subl    %edi, %ecx
        movl    12(%esp), %ebx                  /* the page */
        xorl    %eax, %eax
        rep stosb
        addl    $4, %esp
        jmp     mixed_entry32

        /* void efi_handover_entry64(handle, system table, boot_params): System V, 0x200 further. */
        .org    0x200
        .code64
        .globl efi_handover_entry64
        .hidden efi_handover_entry64
efi_handover_entry64:
        jmp     efi_handover64_start
