/* Mixed mode: the 64-bit EFI entry stub on 32-bit UEFI firmware.
 *
 * mixed_entry32 takes the processor from the firmware's 32-bit protected mode to long mode under
 * page tables of its own (0 to 4 GiB identity-mapped with 2 MiB pages) and a copy of the firmware's
 * GDT with a 64-bit code descriptor appended, and calls efi_stub_entry. mixed_call_thunk and
 * mixed_call32_half take every firmware call back to 32-bit protected mode without paging for the
 * length of the call. Everything here runs below 4 GiB: the firmware loaded the image there and
 * its stack lies there.
 *
 * Control registers and the EFER MSR: Intel SDM vol. 3A, sections 2.5 and 9.8.5 (initialising and
 * leaving IA-32e mode). Descriptor format: vol. 3A, section 3.4.5. */

#include "efi-entry/mixed/gdt-layout.inc"

#define CR0_PG          0x80000000
#define CR4_PAE         0x20
#define MSR_EFER        0xC0000080
#define EFER_LME        0x100

/* Page-table entries: present, writable, and for a directory entry a 2 MiB page. */
#define PTE_TABLE       0x3
#define PDE_LARGE_PAGE  0x83
#define LARGE_PAGE      0x200000
#define PAGE            0x1000
#define DIRECTORY_ENTRIES 2048  /* four directories: 0 to 4 GiB */

/* The 64-bit code descriptor: base 0, limit 0xFFFFF in 4 KiB units, present, ring 0,
 * execute/read, L = 1, D = 0 (0x00AF9B000000FFFF). */
#define CODE64_LOW      0x0000FFFF
#define CODE64_HIGH     0x00AF9B00

/* ECX 8-byte entries from EDX on: EAX, then EAX + step, ... with zero upper halves. EDX ends
 * after the last one. */
.macro FILL_ENTRIES step
0:      movl    %eax, (%edx)
        movl    $0, 4(%edx)
        addl    $\step, %eax
        addl    $8, %edx
        decl    %ecx
        jnz     0b
.endm

        .section .text.efi_mixed, "ax"

        /* void mixed_entry32(void) [[noreturn]]: 32-bit protected mode, flat segments, paging on
         * or off. The stack pointer points at the image handle, the system table follows; EBX holds
         * the boot-parameters page or 0. Ends in efi_stub_entry(handle, system table, page) in
         * 64-bit mode, on the same stack below the descriptor-table copy. */
        .code32
        .globl mixed_entry32
        .hidden mixed_entry32
mixed_entry32:
        cli                                     /* nothing below ESP may be overwritten now */
        cld
        movl    %esp, %esi                      /* the handle; the system table follows */

        /* The firmware's GDT, copied below the stack pointer: the stack then goes on below the
         * copy, so that no later push reaches the live table. */
        sgdt    -8(%esp)
        movzwl  -8(%esp), %ecx                  /* limit */
        movl    -6(%esp), %edx                  /* base */
        MIXED_GDT_LAYOUT                        /* ECX selector and size, EAX limit, EDI copy */
        movl    %edi, %esp
        pushl   %ebx                            /* the page */
        pushl   %esi                            /* where the handle is */
        pushl   %ecx                            /* the new selector */
        pushl   %eax                            /* the copy's limit */
        movl    %edx, %esi
        rep movsb                               /* ECX bytes; EDI ends at copy + selector */
        movl    $CODE64_LOW, (%edi)
        movl    $CODE64_HIGH, 4(%edi)
        popl    %eax
        leal    12(%esp), %edx                  /* the copy, above the three kept words */
        subl    $8, %esp
        movw    %ax, 2(%esp)                    /* the pseudo-descriptor: limit, then base */
        movl    %edx, 4(%esp)
        lgdt    2(%esp)
        addl    $8, %esp

        call    1f
1:      popl    %ebp                            /* EBP: the run-time address of 1 */

        /* Every firmware call goes through the thunk from here on. The far pointer gets the
         * thunk's 32-bit half as an absolute address (the image holds it relative to the pointer
         * itself) and the firmware's code selector. */
        movb    $0, (firmware_is_64bit - 1b)(%ebp)
        leal    (mixed_call_pointer - 1b)(%ebp), %eax
        leal    (mixed_call32_half - 1b)(%ebp), %edx
        movl    %edx, (%eax)
        movw    %cs, 4(%eax)

        /* Paging off, whether or not the firmware runs with it. */
        movl    %cr0, %eax
        andl    $~CR0_PG, %eax
        movl    %eax, %cr0

        /* The page tables: four directories, the pointer table after them, the top table last.
         * The upper halves of the directory entries are written; the tables' other entries lie in
         * the zero-filled data, which the hand-over entry has cleared and the PE loader gave
         * zeroed. */
        leal    (mixed_page_tables - 1b)(%ebp), %edi
        movl    %edi, %edx
        movl    $PDE_LARGE_PAGE, %eax
        movl    $DIRECTORY_ENTRIES, %ecx
        FILL_ENTRIES LARGE_PAGE
        leal    PTE_TABLE(%edi), %eax           /* EDX: the pointer table, after the directories */
        movl    $4, %ecx
        FILL_ENTRIES PAGE
        leal    (4 * PAGE + PTE_TABLE)(%edi), %eax
        movl    %eax, (5 * PAGE)(%edi)
        movl    $0, (5 * PAGE + 4)(%edi)
        leal    (5 * PAGE)(%edi), %eax
        movl    %eax, %cr3

        call    mixed_resume_long_mode          /* compatibility mode now */

        popl    %ecx                            /* the new selector */
        popl    %eax                            /* where the handle is */
        popl    %edx                            /* the page; ESP is the copy's base again */
        movl    (%eax), %edi                    /* the handle */
        movl    4(%eax), %esi                   /* the system table */
        leal    (mixed_long_mode_landing - 1b)(%ebp), %eax
        pushl   %ecx
        pushl   %eax
        lret                                    /* the far jump into the 64-bit code segment */

        /* void mixed_long_mode_landing(void): 64-bit mode, EDI handle, ESI system table, EDX page.
         * The upper halves of the registers are undefined after the switch: the arguments and the
         * stack pointer are zero-extended, and the stack aligned as a System V call expects. */
        .code64
mixed_long_mode_landing:
        movl    %esp, %esp
        movl    %edi, %edi
        movl    %esi, %esi
        movl    %edx, %edx
        andq    $-16, %rsp
        xorl    %ebp, %ebp
        call    efi_stub_entry
4:      hlt                                     /* efi_stub_entry does not return */
        jmp     4b

        /* void mixed_resume_long_mode(void): 32-bit protected mode without paging, CR3 holding the
         * long-mode tables. Sets CR4.PAE and EFER.LME, disables interrupts and turns paging on:
         * long mode, in compatibility mode while CS is a 32-bit segment. Clobbers EAX, ECX, EDX. */
        .code32
        .globl mixed_resume_long_mode
        .hidden mixed_resume_long_mode
mixed_resume_long_mode:
        movl    %cr4, %eax
        orl     $CR4_PAE, %eax
        movl    %eax, %cr4
        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $EFER_LME, %eax
        wrmsr
        cli
        movl    %cr0, %eax
        orl     $CR0_PG, %eax
        movl    %eax, %cr0
        ret

        /* uint32_t mixed_call_thunk(uint64_t function, uint64_t a1, ..., uint64_t a8): System V,
         * 64-bit mode. The callee-saved registers are kept on the stack across the excursion, since
         * the processor keeps neither R8 to R15 nor the upper halves through 32-bit mode. EBP hands
         * the stack arguments to the 32-bit half: a6 at 56(%ebp) once six registers are saved. */
        .code64
        .globl mixed_call_thunk
        .hidden mixed_call_thunk
mixed_call_thunk:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movl    %esp, %ebp                      /* the stack lies below 4 GiB */
        movl    %r8d, %eax                      /* a4 */
        movl    %r9d, %ebx                      /* a5 */
        lcall   *mixed_call_pointer(%rip)       /* m16:32: the 32-bit half in the firmware's CS */
        movl    %esp, %esp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret

        /* void mixed_call32_half(void): compatibility mode, reached by the thunk's far call. EDI
         * the function, ESI a1, EDX a2, ECX a3, EAX a4, EBX a5, a6 to a8 at 56, 64 and 72(%ebp).
         * Calls the function as cdecl in 32-bit protected mode without paging and far-returns
         * with its status in EAX. */
        .code32
mixed_call32_half:
        pushl   72(%ebp)
        pushl   64(%ebp)
        pushl   56(%ebp)
        pushl   %ebx
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        pushl   %esi
        movl    %cr0, %eax                      /* out of long mode: paging first, then LME */
        andl    $~CR0_PG, %eax
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        andl    $~EFER_LME, %eax
        wrmsr
        call    *%edi
        movl    %eax, %esi                      /* cdecl keeps ESI */
        call    mixed_resume_long_mode
        movl    %esi, %eax
        addl    $32, %esp
        lret

        /* The far pointer of the thunk, {u32 offset, u16 selector}. The image holds the offset of
         * mixed_call32_half relative to the pointer itself; mixed_entry32 makes it absolute and
         * adds the firmware's code selector. */
        .section .data.efi_mixed, "aw"
        .balign 8
        .globl mixed_call_pointer
        .hidden mixed_call_pointer
mixed_call_pointer:
        .long   mixed_call32_half - mixed_call_pointer
        .word   0

        /* The six long-mode page-table pages, in the zero-filled data: four page directories, the
         * page-directory-pointer table, the top-level table. */
        .section .bss.efi_mixed, "aw", @nobits
        .balign 4096
        .globl mixed_page_tables
        .hidden mixed_page_tables
mixed_page_tables:
        .skip   6 * 4096
