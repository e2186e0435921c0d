/* The boot-protocol start-up code of the protected-mode part: the 32-bit entry at _head, the 64-bit
 * entry 0x200 after it, the self-copy to the top of the output buffer, and the continuation in the
 * copy. Everything here is position-independent: the 32-bit code finds its run-time address with a
 * call to the next instruction, the 64-bit code addresses RIP-relative, and the image runs wherever
 * the loader put it.
 *
 * The image's footprint, from _head: the copied part (code, the compressed kernel, initialised
 * data) up to _bss, the zero-filled data from _bss to _ebss (the boot stack among it), then the
 * page-table area up to image_end (kernel-image/image/kimage.ld). The copy target is
 * output + init_size - (image_end - _head); the build makes init_size large enough that the copy
 * lies above the output buffer and above the image as loaded at an aligned address. */
#include "early-boot/paging/paging-asm.h"
#include "early-boot/startup/boot-segments.h"

#define X86_CR0_PE (1 << 0)
#define X86_CR0_MP (1 << 1)
#define X86_CR0_ET (1 << 4)
#define X86_CR0_NE (1 << 5)
#define X86_CR0_WP (1 << 16)
#define X86_CR0_AM (1 << 18)
#define X86_CR0_PG (1 << CR0_PG_BIT)
#define X86_CR4_PAE (1 << 5)
#define X86_CR4_MCE (1 << 6)
#define X86_CR4_LA57 (1 << CR4_LA57_BIT)

#define STARTUP_TABLE_FLAGS 0x7   /* present, writable, user */
#define STARTUP_LEAF_FLAGS 0x183  /* present, writable, 2 MiB page, global */

/* Records that the code below writes sym before the image copies itself: the build (kimage-build)
 * refuses an image where such a global lies outside the initialised data, because the copy would
 * not carry it or the clearing of the zero-filled data would wipe it. */
        .macro written_before_copy sym
        .pushsection .kept_writes, "", @progbits
        .quad   \sym
        .popsection
        .endm

/* Writes count start-up table entries from ECX on: EAX, EAX + step and so on in their low halves,
 * EDX in every high half. EBX counts; ECX ends past the last entry. */
        .macro write_entries count, step
        movl    $\count, %ebx
.Lnext_entry\@:
        movl    %eax, 0(%ecx)
        movl    %edx, 4(%ecx)
        addl    $\step, %eax
        addl    $8, %ecx
        decl    %ebx
        jnz     .Lnext_entry\@
        .endm

        .section .head.text, "ax"
        .code32

        /* void startup_entry32(void): 32-bit protected mode, paging off, flat segments,
         * ESI = boot_params, interrupts off. Never returns. */
        .globl startup_entry32
        .hidden startup_entry32
startup_entry32:
        cld
        cli
        /* The first call's return address lands in boot_params.scratch. */
        leal    (BP_SCRATCH + 4)(%esi), %esp
        call    1f
1:      popl    %ebp
        subl    $(1b - startup_entry32), %ebp           /* EBP = run-time _head */

        /* The GDT's null slot is its own pointer: limit 0x2F, base = the slot's address. */
        leal    (boot_gdt - startup_entry32)(%ebp), %eax
        movl    %eax, 2(%eax)
        lgdt    (%eax)
        movl    $BOOT_DATA_SELECTOR, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        leal    (boot_stack_top - startup_entry32)(%ebp), %esp
        pushl   $BOOT_CODE32_SELECTOR
        leal    (2f - startup_entry32)(%ebp), %eax
        pushl   %eax
        lretl
2:
        /* The 32-bit routines of the paging code may use any register; what is live here is kept
         * on the stack around each call. */
        pushl   %ebp
        pushl   %esi
        call    load_idt_32
        call    cpu_long_mode_check
        popl    %esi
        popl    %ebp
        testl   %eax, %eax
        jnz     .Lno_long_mode

        /* EBX = output: _head rounded up to kernel_alignment, at least 16 MiB. */
        movl    BP_KERNEL_ALIGNMENT(%esi), %eax
        decl    %eax
        leal    (%ebp,%eax), %ebx
        notl    %eax
        andl    %eax, %ebx
        cmpl    $KERNEL_LOAD_MINIMUM, %ebx
        jae     3f
        movl    $KERNEL_LOAD_MINIMUM, %ebx
3:      /* EBX = copy target = output + init_size - (image_end - _head) */
        addl    BP_INIT_SIZE(%esi), %ebx
        addl    %ebp, %ebx
        leal    (image_end - startup_entry32)(%ebp), %eax
        subl    %eax, %ebx

        movl    %cr4, %eax
        orl     $X86_CR4_PAE, %eax
        movl    %eax, %cr4

        /* EDX = the upper half of every start-up table entry: the encryption bit, if any. */
        pushl   %ebx
        pushl   %ebp
        pushl   %esi
        call    probe_cbit_position
        popl    %esi
        popl    %ebp
        popl    %ebx
        xorl    %edx, %edx
        testl   %eax, %eax
        jz      4f
        leal    -32(%eax), %ecx
        incl    %edx
        shll    %cl, %edx
        movl    $1, (sev_status_word - startup_entry32)(%ebp)
        written_before_copy sev_status_word
4:
        /* The start-up tables in the copy target's page-table area, which the copy does not touch:
         * page 0 the top level, page 1 the third level, pages 2-5 the page directories, mapping the
         * first 4 GiB with 2 MiB pages. The 64-bit entry finds the copy target again by itself, so
         * EBX serves as the counter from here on. */
        leal    (page_table_area - startup_entry32)(%ebx), %edi
        pushl   %edi
        xorl    %eax, %eax
        movl    $(STARTUP_TABLE_PAGES * 4096 / 4), %ecx
        rep stosl
        popl    %edi
        movl    %edi, %ecx
        leal    (0x1000 + STARTUP_TABLE_FLAGS)(%edi), %eax
        write_entries 1, 0
        leal    0x1000(%edi), %ecx
        leal    (0x2000 + STARTUP_TABLE_FLAGS)(%edi), %eax
        write_entries 4, 0x1000
        leal    0x2000(%edi), %ecx
        movl    $STARTUP_LEAF_FLAGS, %eax
        write_entries 2048, 0x200000
        movl    %edi, %cr3

        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        wrmsr

        xorl    %eax, %eax
        lldt    %ax
        movl    $BOOT_TSS_SELECTOR, %eax
        ltr     %ax

        pushl   %ebp
        pushl   %esi
        call    check_cbit_32
        popl    %esi
        popl    %ebp

        /* Paging on with PE, MP, ET, NE, WP and AM: long mode, then into the 64-bit entry. */
        pushl   $BOOT_CODE64_SELECTOR
        leal    (startup_from32 - startup_entry32)(%ebp), %eax
        pushl   %eax
        movl    $(X86_CR0_PG | X86_CR0_AM | X86_CR0_WP | X86_CR0_NE | X86_CR0_ET | X86_CR0_MP | X86_CR0_PE), %eax
        movl    %eax, %cr0
        lretl

.Lno_long_mode:
        hlt
        jmp     .Lno_long_mode

        /* void startup_entry64(void): 64-bit mode, paging on with the range of init_size from the
         * load address, the page and the command line identity-mapped, RSI = boot_params,
         * interrupts off. Never returns. */
        .org    0x200
        .code64
        .globl startup_entry64
        .hidden startup_entry64
startup_entry64:
        cld
        cli
        xorl    %eax, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs

        /* RBX = output, computed afresh: _head rounded up to kernel_alignment, at least 16 MiB. */
        leaq    startup_entry32(%rip), %rbp             /* RBP = run-time _head */
        movl    BP_KERNEL_ALIGNMENT(%rsi), %eax
        decq    %rax
        leaq    (%rbp,%rax), %rbx
        notq    %rax
        andq    %rax, %rbx
        movl    $KERNEL_LOAD_MINIMUM, %eax
        cmpq    %rax, %rbx
        cmovbq  %rax, %rbx
        /* R12 = copy target = output + init_size - (image_end - _head) */
        movl    BP_INIT_SIZE(%rsi), %eax
        leaq    (%rbx,%rax), %r12
        leaq    image_end(%rip), %rax
        subq    %rbp, %rax
        subq    %rax, %r12
        /* The stack already lies in the copy's zero-filled data, which the copy leaves alone. */
        leaq    boot_stack_top(%rip), %rax
        subq    %rbp, %rax
        leaq    (%r12,%rax), %rsp

        /* The GDT of the image as it runs now, and CS = the 64-bit code segment. */
        leaq    boot_gdt(%rip), %rax
        movq    %rax, 2 + boot_gdt64_pointer(%rip)
        written_before_copy boot_gdt64_pointer
        lgdt    boot_gdt64_pointer(%rip)
        leaq    7f(%rip), %rax
        pushq   $BOOT_CODE64_SELECTOR
        pushq   %rax
        lretq
7:
        movq    %rsi, %r15                      /* R15 = boot_params from here on */
        call    install_stage1_idt
        movq    %r15, %rdi
        call    setup_sev_guest

        movq    %cr4, %rax
        andl    $(X86_CR4_PAE | X86_CR4_MCE | X86_CR4_LA57), %eax
        movq    %rax, %cr4
        /* The last page of the copy's page-table area may take a new top-level table. */
        movq    %r15, %rdi
        leaq    page_table_area(%rip), %rsi
        subq    %rbp, %rsi
        leaq    (PAGE_TABLE_POOL_PAGES * 4096)(%r12,%rsi), %rsi
        call    configure_paging_levels

        pushq   $0
        popfq

        /* The copied part, 8 bytes at a time from the highest word down, so that a copy to a higher
         * address that overlaps its source arrives intact. */
        leaq    _bss(%rip), %rcx
        subq    %rbp, %rcx
        shrq    $3, %rcx
        leaq    -8(%rbp,%rcx,8), %rsi
        leaq    -8(%r12,%rcx,8), %rdi
        std
        rep movsq
        cld

        /* The copy's GDT pointer gets the copy's table, computed here for the copy alone (the
         * pointer the copy carries still names the table it came from). */
        leaq    boot_gdt(%rip), %rax
        subq    %rbp, %rax
        addq    %r12, %rax
        leaq    boot_gdt64_pointer(%rip), %rdx
        subq    %rbp, %rdx
        addq    %r12, %rdx
        movq    %rax, 2(%rdx)
        lgdt    (%rdx)

        leaq    startup_relocated(%rip), %rax
        subq    %rbp, %rax
        addq    %r12, %rax
        movq    %rbx, %rbp                      /* RBP = output */
        jmp     *%rax

/* The rest runs in the copy, or leaves 32-bit code for it. */
        .section .text.startup, "ax"

        /* Entered from startup_entry32's far return, in 64-bit mode: the upper halves of the
         * registers are undefined after the mode change, and startup_entry64 takes all of RSI. */
        .code64
startup_from32:
        movl    %esi, %esi
        jmp     startup_entry64

        /* startup_relocated: in the copy, with R15 = boot_params, RBP = output, the stack at the
         * copy's boot stack top. Never returns. */
        .globl startup_relocated
        .hidden startup_relocated
startup_relocated:
        /* The zero-filled data; the stack inside it holds nothing live at this point. */
        leaq    _bss(%rip), %rdi
        leaq    _ebss(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx
        xorl    %eax, %eax
        rep stosq

        call    install_stage2_idt
        movq    %r15, %rdi
        call    init_identity_maps
        movq    %r15, %rdi
        movq    %rbp, %rsi
        call    decompressor_main
        movq    %r15, %rsi
        jmp     *%rax

        /* uint32_t cpu_long_mode_check(void): 32-bit; 0 in EAX when the processor can run the
         * kernel, 1 when it cannot. EFLAGS is cleared for the check and restored; EBX is kept.
         * Leaf 0x80000001 is read only once leaf 0x80000000 reports it. */
        .code32
        .globl cpu_long_mode_check
        .hidden cpu_long_mode_check
cpu_long_mode_check:
        pushl   %ebx
        pushfl
        pushl   $0
        popfl
        xorl    %eax, %eax
        cpuid
        cmpl    $1, %eax
        jb      .Lcheck_failed
        /* "GenuineIntel": processors that may have the XD bit disabled in IA32_MISC_ENABLE. */
        cmpl    $0x756e6547, %ebx
        jne     .Lcheck_features
        cmpl    $0x49656e69, %edx
        jne     .Lcheck_features
        cmpl    $0x6c65746e, %ecx
        jne     .Lcheck_features
        movl    $1, %eax
        cpuid
        movl    %eax, %ecx
        andl    $0x0FF00F00, %eax               /* family, the extended family above it */
        shrl    $8, %eax
        cmpl    $6, %eax
        ja      .Lenable_xd
        jb      .Lcheck_features
        andl    $0x000F00F0, %ecx               /* model, the extended model above it */
        shrl    $4, %ecx
        cmpl    $0x0D, %ecx
        jb      .Lcheck_features
.Lenable_xd:
        movl    $0x1A0, %ecx                    /* IA32_MISC_ENABLE; bit 34 = XD bit disable */
        rdmsr
        btrl    $2, %edx
        jnc     .Lcheck_features
        wrmsr
.Lcheck_features:
        /* FPU, PSE, MSR, PAE, CX8, PGE, CMOV, FXSR, SSE, SSE2 */
        movl    $1, %eax
        cpuid
        andl    $0x0700A169, %edx
        cmpl    $0x0700A169, %edx
        jne     .Lcheck_failed
        movl    $0x80000000, %eax
        cpuid
        cmpl    $0x80000001, %eax
        jb      .Lcheck_failed
        movl    $0x80000001, %eax
        cpuid
        btl     $29, %edx                       /* long mode */
        jnc     .Lcheck_failed
        xorl    %eax, %eax
        jmp     .Lcheck_done
.Lcheck_failed:
        movl    $1, %eax
.Lcheck_done:
        popfl
        popl    %ebx
        ret

/* The boot GDT, in the initialised data that the self-copy carries (its pointers are written before
 * the copy). */
        .section .data.kept, "aw"
        .balign 16
        /* The 64-bit path's pointer: limit and a base stored at run time before each LGDT. */
        .globl boot_gdt64_pointer
        .hidden boot_gdt64_pointer
boot_gdt64_pointer:
        .word   BOOT_GDT_LIMIT
        .quad   0
        .balign 16
        .globl boot_gdt
        .hidden boot_gdt
boot_gdt:
        /* 0x00: null; its bytes are the 32-bit path's pointer (limit, base patched at run time). */
        .word   BOOT_GDT_LIMIT
        .long   0
        .word   0
        .quad   0x00CF9A000000FFFF              /* 0x08: 32-bit code, access 0x9A, flags 0xC */
        .quad   0x00AF9A000000FFFF              /* 0x10: 64-bit code, access 0x9A, flags 0xA */
        .quad   0x00CF92000000FFFF              /* 0x18: data, access 0x92, flags 0xC */
        .quad   0x0000890000000000              /* 0x20: available 64-bit TSS, present (0x89) */
        .quad   0                               /*       its upper half */
        written_before_copy boot_gdt

/* The boot stack, in the zero-filled data. */
        .section .bss.boot_stack, "aw", @nobits
        .balign 16
boot_stack:
        .skip   BOOT_STACK_SIZE
        .globl boot_stack_top
        .hidden boot_stack_top
boot_stack_top:
