/* The paging-level trampoline: a position-independent blob that its users copy below 4 GiB and
 * call there. CR4.LA57 may only change while paging is off (Intel SDM vol. 3A, 4.1.2), and paging
 * can only be turned off outside 64-bit mode, so the blob drops to 32-bit compatibility mode, turns
 * paging off (which leaves long mode), loads the new top-level table, flips LA57 and turns paging
 * back on.
 *
 * Layout (paging-levels.h pins it): code from offset 0 up to 0x66; at 0x66 a u16 holding the
 * offset of the 32-bit target field of the far jump back to 64-bit mode; zeros up to 0xA0. The
 * field holds the 64-bit landing point's offset within the blob until a user adds the copy's
 * run-time address to it; nothing else depends on where the copy runs.
 *
 * Selectors of the GDT in force when it is called: 0x08 a flat 32-bit code segment, 0x10 a 64-bit
 * code segment (the boot GDT of the start-up code and the switch GDT of the EFI entry stub both
 * have them there).
 *
 * The 32-bit stretch runs with paging off, where only the low 32 bits of an address count: it
 * touches no memory through DS or SS, since the stack may lie above 4 GiB. So neither a push nor a
 * call happens there, and the far jump back takes its target as an immediate. */

#include "early-boot/paging/paging-asm.h"

        .section .rodata.paging_trampoline, "a"
        .balign 16

        /* void paging_level_trampoline(uint64_t new_top): near call, RDI = the physical address
         * (below 4 GiB) of the new top-level table; the copy lies below 4 GiB and is identity-mapped.
         * Returns with CR4.LA57 toggled and new_top in CR3. Keeps RBX, RBP and R12-R15 (their upper
         * halves would not survive 32-bit mode), clobbers RAX, RCX, RDX, RSI and the flags. */
        .globl paging_level_trampoline
        .hidden paging_level_trampoline
        .type paging_level_trampoline, @object
paging_level_trampoline:
        .code64
        pushq   %r15
        pushq   %r14
        pushq   %r13
        pushq   %r12
        pushq   %rbp
        pushq   %rbx
        /* Only ESP survives the 32-bit stretch: keep the upper half of RSP in EBX. */
        movq    %rsp, %rbx
        shrq    $32, %rbx
        leaq    .Lcompat32(%rip), %rax
        pushq   $PAGING_CODE32_SELECTOR
        pushq   %rax
        lretq

        /* Back in 64-bit mode. The upper halves of all registers are undefined after 32-bit mode
         * (SDM vol. 1, 3.4.1.1): RSP is rebuilt from the zero-extended ESP and the kept half. */
.Llanding64:
        movl    %esp, %esp
        shlq    $32, %rbx
        orq     %rbx, %rsp
        popq    %rbx
        popq    %rbp
        popq    %r12
        popq    %r13
        popq    %r14
        popq    %r15
        ret

        .code32
.Lcompat32:
        /* Paging off: the processor leaves long mode (SDM vol. 3A, 10.8.5.4). CR0 stays in ESI for
         * the way back. */
        movl    %cr0, %esi
        btrl    $CR0_PG_BIT, %esi
        movl    %esi, %cr0
        movl    %edi, %cr3
        /* EFER.LME, written only when it is clear. */
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        jc      1f
        wrmsr
1:      movl    %cr4, %eax
        btcl    $CR4_LA57_BIT, %eax
        movl    %eax, %cr4
        /* NOPs up to where the next 8 bytes put the jump's target field at its published offset
         * (the host tests check the blob's layout). */
        .org    paging_level_trampoline + PAGING_TRAMPOLINE_JUMP_FIELD - 8, 0x90
        /* Paging on: long mode again, with the other number of levels; the far jump right after
         * leaves compatibility mode. */
        btsl    $CR0_PG_BIT, %esi               /* 4 bytes */
        movl    %esi, %cr0                      /* 3 bytes */
        .byte   0xEA                            /* JMP ptr16:32 */
.Ljump_target:
        .long   .Llanding64 - paging_level_trampoline
        .word   PAGING_CODE64_SELECTOR
        .org    paging_level_trampoline + PAGING_TRAMPOLINE_CODE_BYTES, 0xCC
        .word   .Ljump_target - paging_level_trampoline
        .org    paging_level_trampoline + PAGING_TRAMPOLINE_BYTES, 0
        .size paging_level_trampoline, PAGING_TRAMPOLINE_BYTES

        /* The blob needs no executable stack where a host program carries it. */
        .section .note.GNU-stack, "", @progbits
