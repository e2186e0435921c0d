/* The 64-bit exception entries of the boot IDT (exceptions/boot-idt.cpp). Each leaves an
 * early::register_frame on the stack: the fifteen general registers below the error code (the
 * processor's, or 0 pushed here for the NMI) and the processor's interrupt frame. The handler gets
 * the frame's address and the error code, on a 16-byte aligned stack and with the direction flag
 * clear (interrupted code may have set it, the self-copy does); the registers and RIP it leaves in
 * the frame are what the interrupted code resumes with. Handlers do not return values. */
#include "early-boot/exceptions/entry-frame.h"

        .section .text.exception_entry, "ax"
        .code64

        .macro exception_entry name, handler, push_error_code
        .globl \name
        .hidden \name
        .balign 16
\name:
        .if \push_error_code
        pushq   $0
        .endif
        pushq   %rdi
        pushq   %rsi
        pushq   %rdx
        pushq   %rcx
        pushq   %rax
        pushq   %r8
        pushq   %r9
        pushq   %r10
        pushq   %r11
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rsp, %rdi
        movq    REGISTER_FRAME_ERROR_CODE(%rsp), %rsi
        /* RBX is the frame's own copy from here on, and the handler keeps it (System V). */
        movq    %rsp, %rbx
        andq    $-16, %rsp
        cld
        call    \handler
        movq    %rbx, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        popq    %r11
        popq    %r10
        popq    %r9
        popq    %r8
        popq    %rax
        popq    %rcx
        popq    %rdx
        popq    %rsi
        popq    %rdi
        addq    $8, %rsp                        /* the error code */
        iretq
        .endm

        /* void nmi_entry_stub(void): vector 2; the processor pushes no error code. */
        exception_entry nmi_entry_stub, count_spurious_nmi, 1
        /* void page_fault_entry_stub(void): vector 14, with the processor's error code. */
        exception_entry page_fault_entry_stub, handle_page_fault, 0
        /* void vc_stage1_entry_stub(void): vector 29 before the SEV set-up; the error code is the
         * exit code. */
        exception_entry vc_stage1_entry_stub, handle_vc_without_ghcb, 0
        /* void vc_stage2_entry_stub(void): vector 29 in the relocated image, with the GHCB. */
        exception_entry vc_stage2_entry_stub, handle_vc_with_ghcb, 0
