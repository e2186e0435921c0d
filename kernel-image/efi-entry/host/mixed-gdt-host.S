/* void mixed_gdt_layout_host(uint32_t limit, uint32_t stack_pointer, mixed_gdt_layout *out):
 * System V. The lines of MIXED_GDT_LAYOUT, as mixed_entry32 runs them, for the host tests. */
#include "efi-entry/mixed/gdt-layout.inc"

        .text
        .globl mixed_gdt_layout_host
mixed_gdt_layout_host:
        movq    %rdx, %r8
        movl    %edi, %ecx
        MIXED_GDT_LAYOUT
        movl    %ecx, (%r8)
        movl    %eax, 4(%r8)
        movl    %edi, 8(%r8)
        ret

        .section .note.GNU-stack, "", @progbits
