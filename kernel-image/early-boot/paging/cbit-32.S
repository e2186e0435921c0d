/* The 32-bit pieces of the encryption-bit checks, called by the 32-bit start-up code before long
 * mode: the C-bit probe, a 32-bit IDT whose only gate serves #VC for CPUID (an SEV-ES guest traps
 * every CPUID), and the check of the start-up tables.
 *
 * All of them run in 32-bit protected mode with flat segments, paging off and interrupts off, on the
 * start-up code's stack; they follow the 32-bit C convention (arguments on the stack, EAX returned,
 * EBX, ESI, EDI and EBP kept). They are position-independent: data is reached relative to the
 * run-time address that a call to the next instruction gives. */

#include "early-boot/paging/paging-asm.h"
#include "early-boot/sev/sev-asm.h"

/* VMGEXIT (F3 0F 01 D9), the guest's exit to the hypervisor with the GHCB MSR as the message. */
.macro vmgexit
        .byte   0xF3, 0x0F, 0x01, 0xD9
.endm

#define VC_VECTOR 29
#define IDT_GATE_INTERRUPT32 0x8E00             /* present, DPL 0, 32-bit interrupt gate */

        .section .text.cbit32, "ax"
        .code32

        /* uint32_t probe_cbit_position(void): the C-bit position (CPUID 0x8000001F EBX bits 0-5)
         * when this is an SEV guest, else 0. SEV needs the leaf, its EAX bit 1 and bit 0 of the
         * SEV status MSR; that MSR exists only where the leaf reports SEV. */
        .globl probe_cbit_position
        .hidden probe_cbit_position
probe_cbit_position:
        pushl   %ebx
        movl    $0x80000000, %eax
        cpuid
        cmpl    $CPUID_SEV_LEAF, %eax
        jb      .Lno_sev
        movl    $CPUID_SEV_LEAF, %eax
        cpuid
        btl     $1, %eax
        jnc     .Lno_sev
        movl    $MSR_SEV_STATUS, %ecx
        rdmsr
        btl     $0, %eax
        jnc     .Lno_sev
        movl    %ebx, %eax
        andl    $0x3F, %eax
        popl    %ebx
        ret
.Lno_sev:
        xorl    %eax, %eax
        popl    %ebx
        ret

        /* void load_idt_32(void): installs vc_entry_32 at vector 29 of gate_table_32, stores the
         * table's run-time address in gate_table_32_descriptor and loads it. The 32-bit start-up
         * code calls it first of all, before its first CPUID. */
        .globl load_idt_32
        .hidden load_idt_32
load_idt_32:
        pushl   %ebx
        call    1f
1:      popl    %ebx
        leal    (gate_table_32 - 1b)(%ebx), %eax
        leal    (vc_entry_32 - 1b)(%ebx), %ecx
        pushl   %eax
        pushl   $VC_VECTOR
        pushl   %ecx
        call    set_idt_gate_32
        addl    $12, %esp
        leal    (gate_table_32 - 1b)(%ebx), %eax
        movl    %eax, (gate_table_32_descriptor + 2 - 1b)(%ebx)
        lidt    (gate_table_32_descriptor - 1b)(%ebx)
        popl    %ebx
        ret

        /* void set_idt_gate_32(uint32_t handler, uint32_t vector, uint32_t table): one 8-byte
         * gate (SDM vol. 3A, 6.11): dword 0 = handler bits 0-15 | selector 0x08 << 16; dword 1 =
         * handler bits 16-31 | 0x8E00. */
set_idt_gate_32:
        movl    4(%esp), %eax                   /* handler */
        movl    8(%esp), %ecx                   /* vector */
        movl    12(%esp), %edx                  /* table */
        leal    (%edx,%ecx,8), %edx
        movl    %eax, %ecx
        andl    $0xFFFF, %ecx
        orl     $(PAGING_CODE32_SELECTOR << 16), %ecx
        movl    %ecx, (%edx)
        andl    $0xFFFF0000, %eax
        orl     $IDT_GATE_INTERRUPT32, %eax
        movl    %eax, 4(%edx)
        ret

        /* vc_entry_32: the #VC entry (vector 29). The frame holds the exit code as the error code,
         * then EIP, CS and EFLAGS. Only CPUID is served, through the GHCB MSR protocol: the four
         * result registers one by one, for the leaf in EAX (the sub-leaf is not passed on: the
         * start-up code asks only leaves without one). The answers to the two leaves that decide
         * whether this is an SEV guest must be plausible; anything else asks the hypervisor to end
         * the guest. */
vc_entry_32:
        pushl   %eax                            /* 12(%esp) after all four */
        pushl   %ebx                            /* 8 */
        pushl   %ecx                            /* 4 */
        pushl   %edx                            /* 0; the exit code is at 16 */
        cmpl    $SVM_EXIT_CPUID, 16(%esp)
        jne     .Lterminate
        movl    12(%esp), %ebx                  /* the leaf */

.macro cpuid_register index, slot
        pushl   %ebx
        pushl   $\index
        call    ghcb_msr_cpuid_32
        addl    $8, %esp
        testl   %eax, %eax
        jnz     .Lterminate
        movl    %edx, \slot(%esp)
.endm
        cpuid_register 0, 12
        cpuid_register 1, 8
        cpuid_register 2, 4
        cpuid_register 3, 0

        cmpl    $0x80000000, %ebx
        jne     1f
        cmpl    $CPUID_SEV_LEAF, 12(%esp)
        jb      .Lterminate
1:      cmpl    $CPUID_SEV_LEAF, %ebx
        jne     2f
        btl     $1, 12(%esp)
        jnc     .Lterminate
2:      popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        addl    $4, %esp                        /* the exit code */
        addl    $2, (%esp)                      /* past the CPUID (0F A2) */
        iret

        /* Termination request (GHCB MSR 0x100, reason set 0, code 0), repeated for ever: the
         * hypervisor should not return, and a HLT woken by an NMI asks again. */
.Lterminate:
        movl    $MSR_GHCB, %ecx
        movl    $GHCB_MSR_TERMINATE, %eax
        xorl    %edx, %edx
        wrmsr
        vmgexit
        hlt
        jmp     .Lterminate

        /* int32_t ghcb_msr_cpuid_32(uint32_t index, uint32_t leaf): register index (0 EAX, 1 EBX,
         * 2 ECX, 3 EDX) of CPUID leaf through the GHCB MSR protocol. 0 with the value in EDX, or
         * -1 when the answer is not a CPUID response (code 0x005 and bits 12-29 clear). Clobbers
         * ECX. */
ghcb_msr_cpuid_32:
        movl    4(%esp), %eax
        shll    $30, %eax
        orl     $GHCB_MSR_CPUID_REQUEST, %eax
        movl    8(%esp), %edx
        movl    $MSR_GHCB, %ecx
        wrmsr
        vmgexit
        rdmsr
        testl   $0x3FFFF000, %eax
        jnz     1f
        andl    $0xFFF, %eax
        cmpl    $GHCB_MSR_CPUID_RESPONSE, %eax
        jne     1f
        xorl    %eax, %eax
        ret
1:      movl    $-1, %eax
        ret

        /* void check_cbit_32(void): called by the 32-bit start-up code with the start-up tables in
         * CR3, CR4.PAE and EFER.LME set and paging still off. On an SEV guest (low word of
         * sev_status_word set) a random token is written with paging off, where every access is
         * private, and read back with paging on through the start-up tables, whose entries carry
         * the encryption bit the probe reported. A hypervisor that lied about its position makes
         * the read-back differ: the processor then stops for good. Paging is off again on return. */
        .globl check_cbit_32
        .hidden check_cbit_32
check_cbit_32:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        call    1f
1:      popl    %ebp
        cmpl    $0, (sev_status_word - 1b)(%ebp)
        je      .Lcheck_done
2:      rdrand  %ebx
        jnc     2b
3:      rdrand  %edi
        jnc     3b
        movl    %ebx, (cbit_token - 1b)(%ebp)
        movl    %edi, (cbit_token + 4 - 1b)(%ebp)
        movl    %cr0, %esi
        movl    $0x80000001, %eax               /* PG | PE: paging on through the start-up tables */
        movl    %eax, %cr0
        jmp     4f                              /* fetch from here on through the new tables */
4:      cmpl    %ebx, (cbit_token - 1b)(%ebp)
        jne     .Lcbit_wrong
        cmpl    %edi, (cbit_token + 4 - 1b)(%ebp)
        jne     .Lcbit_wrong
        movl    %esi, %cr0
.Lcheck_done:
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
.Lcbit_wrong:
        hlt
        jmp     .Lcbit_wrong

        /* The 32-bit IDT: 32 gates (vectors 0-31), of which only #VC is ever filled. In initialised
         * data, so that the other gates are 0 (not present) even though nothing has cleared the
         * zero-filled data this early. */
        .section .data.gate_table_32, "aw"
        .balign 8
gate_table_32:
        .fill   32, 8, 0
        .balign 8
        /* {u16 limit, u32 base}; the base is stored at run time. */
gate_table_32_descriptor:
        .word   32 * 8 - 1
        .long   0
