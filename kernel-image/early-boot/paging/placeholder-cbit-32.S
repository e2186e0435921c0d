/* Placeholder, not yet built: the 32-bit pieces that the 32-bit start-up code calls before long
 * mode (the C-bit probe, the 32-bit #VC IDT and the check of the start-up tables). Until they exist
 * they behave as on a machine that is no SEV guest. */
        .section .text.cbit32, "ax"
        .code32

        /* uint32_t probe_cbit_position(void): the C-bit position, 0 without SEV. */
        .globl probe_cbit_position
        .hidden probe_cbit_position
probe_cbit_position:
        xorl    %eax, %eax
        ret

        /* void load_idt_32(void): the 32-bit IDT with its #VC gate. */
        .globl load_idt_32
        .hidden load_idt_32
load_idt_32:
        ret

        /* void check_cbit_32(void): the token check through the start-up tables. */
        .globl check_cbit_32
        .hidden check_cbit_32
check_cbit_32:
        ret
