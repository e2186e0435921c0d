/* void tdx_host_module_entry(void): what tdcall.S calls in place of TDCALL in host builds. The
 * general registers as TDCALL would hand them to the TDX module go into tdx_host_registers, indexed
 * by register number (RAX 0, RCX 1, RDX 2, RBX 3, RSP 4, RBP 5, RSI 6, RDI 7, R8-R15 8-15); the
 * fake module a test installed (tdx_host_module_dispatch, host/tdx-host.cpp) answers in that
 * record, and every register but RSP and RBP leaves with the value the answer left there. The
 * caller's stack need not be aligned. */
        .text
        .globl tdx_host_module_entry
        .hidden tdx_host_module_entry
        .type tdx_host_module_entry, @function
tdx_host_module_entry:
        movq    %rax, tdx_host_registers + 0 * 8(%rip)
        movq    %rcx, tdx_host_registers + 1 * 8(%rip)
        movq    %rdx, tdx_host_registers + 2 * 8(%rip)
        movq    %rbx, tdx_host_registers + 3 * 8(%rip)
        movq    %rbp, tdx_host_registers + 5 * 8(%rip)
        movq    %rsi, tdx_host_registers + 6 * 8(%rip)
        movq    %rdi, tdx_host_registers + 7 * 8(%rip)
        movq    %r8, tdx_host_registers + 8 * 8(%rip)
        movq    %r9, tdx_host_registers + 9 * 8(%rip)
        movq    %r10, tdx_host_registers + 10 * 8(%rip)
        movq    %r11, tdx_host_registers + 11 * 8(%rip)
        movq    %r12, tdx_host_registers + 12 * 8(%rip)
        movq    %r13, tdx_host_registers + 13 * 8(%rip)
        movq    %r14, tdx_host_registers + 14 * 8(%rip)
        movq    %r15, tdx_host_registers + 15 * 8(%rip)

        pushq   %rbp
        movq    %rsp, %rbp
        andq    $-16, %rsp
        call    tdx_host_module_dispatch
        movq    %rbp, %rsp
        popq    %rbp

        movq    tdx_host_registers + 0 * 8(%rip), %rax
        movq    tdx_host_registers + 1 * 8(%rip), %rcx
        movq    tdx_host_registers + 2 * 8(%rip), %rdx
        movq    tdx_host_registers + 3 * 8(%rip), %rbx
        movq    tdx_host_registers + 6 * 8(%rip), %rsi
        movq    tdx_host_registers + 7 * 8(%rip), %rdi
        movq    tdx_host_registers + 8 * 8(%rip), %r8
        movq    tdx_host_registers + 9 * 8(%rip), %r9
        movq    tdx_host_registers + 10 * 8(%rip), %r10
        movq    tdx_host_registers + 11 * 8(%rip), %r11
        movq    tdx_host_registers + 12 * 8(%rip), %r12
        movq    tdx_host_registers + 13 * 8(%rip), %r13
        movq    tdx_host_registers + 14 * 8(%rip), %r14
        movq    tdx_host_registers + 15 * 8(%rip), %r15
        ret
        .size tdx_host_module_entry, . - tdx_host_module_entry

        .section .note.GNU-stack, "", @progbits
