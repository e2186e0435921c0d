/* The real-mode setup's assembly: the entry that the setup header's jump reaches at 0x26C, the BIOS
 * call and the jump into protected mode. Linked with the setup's C++ at segment offset 0
 * (setup.ld); the C++ is compiled with regparm(3), so arguments arrive in EAX, EDX and ECX, and
 * calls push 32-bit return addresses (CALLL/RETL). */

#define SETUP_SIGNATURE 0x5A5AAA55
#define SCRATCH_STACK_SIZE 256

        .code16

/* void setup_start(void): entered in real mode at segment offset 0x26C with DS = the setup segment;
 * CS may differ from DS (a loader may jump to CS = DS + 0x20, IP = 0). Never returns. */
        .section .text.setup_start, "ax"
        .globl  setup_start
setup_start:
        movw    %ds, %ax
        movw    %ax, %es
        cld
        /* A stack in the setup's own data, for the far return and the stack decision. The data is
         * cleared only once the setup stands on its real stack. */
        movw    %ss, %dx
        movw    %sp, %cx
        movw    %ax, %ss
        movl    $(setup_scratch_stack + SCRATCH_STACK_SIZE), %esp
        /* CS = DS: the C++ code's addresses (returns, jump tables) are offsets into DS. */
        pushw   %ax
        pushw   $1f
        lretw
1:      movzwl  %dx, %eax
        movzwl  %cx, %edx
        calll   setup_stack_top
        movl    %eax, %esp
        sti

        /* A loader that loaded fewer setup sectors than the header asks for leaves no signature. */
        cmpl    $SETUP_SIGNATURE, setup_sig
        jne     no_signature

        movl    $__bss_start, %edi
        movl    $_end, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        rep stosl
        calll   setup_main

/* The message is printed by the BIOS teletype alone: without the signature nothing beyond the
 * first sectors can be trusted. */
no_signature:
        movw    $no_signature_text, %si
        movw    $0x0007, %bx
2:      lodsb
        testb   %al, %al
        jz      setup_halt
        movb    $0x0E, %ah
        int     $0x10
        jmp     2b

/* void setup_halt(void): stops for ever; interrupts may wake the processor, which sleeps again. */
        .globl  setup_halt
setup_halt:
        hlt
        jmp     setup_halt

no_signature_text:
        .asciz  "No setup signature found...\r\n"

/* void setup_bios_call(uint8_t interrupt, const bios_regs *in, bios_regs *out): loads every register
 * of in (ESP excepted) and EFLAGS, issues INT interrupt and stores the registers and flags into out
 * unless it is null. The caller's registers, segment registers and flags survive. Expects
 * DS = ES = SS and the direction flag clear. */
        .section .text.setup_bios_call, "ax"
        .globl  setup_bios_call
setup_bios_call:
        pushfl
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movb    %al, %cs:3f+1
        jmp     1f                      /* old processors refetch the patched byte after a jump */
1:      subl    $44, %esp
        movl    %esp, %edi
        movl    %edx, %esi
        movl    $11, %ecx
        rep movsl
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popfl
3:      int     $0
        /* The stack now holds exactly a bios_regs block once these are pushed. */
        pushfl
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        cld
        pushw   %ss
        popw    %ds
        pushw   %ss
        popw    %es
        /* out: the ECX that the caller's PUSHAL saved, above the block and the four segments. */
        movl    (44 + 8 + 24)(%esp), %edi
        testl   %edi, %edi
        jz      2f
        movl    %esp, %esi
        movl    $11, %ecx
        rep movsl
2:      addl    $44, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        popfl
        retl

/* void setup_pm_jump(uint32_t entry, uint32_t boot_params): interrupts off, A20 on, GDT (0x10 code,
 * 0x18 data, 0x20 TSS) and IDT loaded. Sets CR0.PE, jumps to 32-bit code at selector 0x10, loads
 * the data selectors, adds the segment base to ESP, loads the task register and a null LDT, clears
 * ECX, EDX, EBX, EBP and EDI and jumps to entry with ESI = boot_params. */
        .section .text.setup_pm_jump, "ax"
        .globl  setup_pm_jump
setup_pm_jump:
        movl    %edx, %esi
        xorl    %ebx, %ebx
        movw    %cs, %bx
        shll    $4, %ebx
        addl    %ebx, %cs:2f            /* the far jump's offset becomes a linear address */
        movw    $0x18, %cx
        movw    $0x20, %di
        movl    %cr0, %edx
        orb     $1, %dl                 /* CR0.PE */
        movl    %edx, %cr0
        .byte   0x66, 0xEA              /* JMP FAR ptr16:32 */
2:      .long   in_protected_mode
        .word   0x10

        .code32
in_protected_mode:
        movl    %ecx, %ds
        movl    %ecx, %es
        movl    %ecx, %fs
        movl    %ecx, %gs
        movl    %ecx, %ss
        addl    %ebx, %esp
        ltr     %di
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        lldt    %cx
        jmpl    *%eax

        .section .bss.setup_scratch_stack, "aw", @nobits
        .balign 16
setup_scratch_stack:
        .skip   SCRATCH_STACK_SIZE
