/* TDCALL from 64-bit code, with the operands in a tdx_register_block (tdcall.h). */
#include "early-boot/tdx/tdcall-layout.h"

/* TDCALL (Intel TDX module ABI) is 66 0F 01 CC, spelt as bytes for assemblers that lack the
 * mnemonic. Host builds call the fake TDX module's entry instead (host/tdx-module-host.S), which
 * sees the registers as the module would and hands back what its answer left in them. */
#if KIMAGE_HOST
#define TDCALL call tdx_host_module_entry
#else
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#endif

        /* RAX = the leaf in RDI; RCX, RDX and R8-R11 from the block at RSI. */
        .macro load_leaf_and_first_six
        movq    %rdi, %rax
        movq    TDX_BLOCK_RCX(%rsi), %rcx
        movq    TDX_BLOCK_RDX(%rsi), %rdx
        movq    TDX_BLOCK_R8(%rsi), %r8
        movq    TDX_BLOCK_R9(%rsi), %r9
        movq    TDX_BLOCK_R10(%rsi), %r10
        movq    TDX_BLOCK_R11(%rsi), %r11
        .endm

        .section .text.tdcall, "ax"

        /* uint64_t tdcall_basic(uint64_t leaf, tdx_register_block *block): RAX = leaf, RCX, RDX
         * and R8-R11 from the block. Only caller-saved registers are touched; nothing is stored
         * back. Returns RAX, the TDCALL status. */
        .globl tdcall_basic
        .hidden tdcall_basic
        .type tdcall_basic, @function
tdcall_basic:
        load_leaf_and_first_six
        TDCALL
        ret
        .size tdcall_basic, . - tdcall_basic

        /* uint64_t tdcall_full(uint64_t leaf, tdx_register_block *block): RAX = leaf and all 13
         * registers of the block; after TDCALL all 13 go back into the block. The caller-saved
         * registers that then still hold values of the module or the host are cleared, so that none
         * lingers in the code that follows, and the callee-saved ones are restored. Returns RAX,
         * the TDCALL status. */
        .globl tdcall_full
        .hidden tdcall_full
        .type tdcall_full, @function
tdcall_full:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rsi                    /* the block, for after the call */

        load_leaf_and_first_six
        movq    TDX_BLOCK_R12(%rsi), %r12
        movq    TDX_BLOCK_R13(%rsi), %r13
        movq    TDX_BLOCK_R14(%rsi), %r14
        movq    TDX_BLOCK_R15(%rsi), %r15
        movq    TDX_BLOCK_RBX(%rsi), %rbx
        movq    TDX_BLOCK_RDI(%rsi), %rdi
        movq    TDX_BLOCK_RSI(%rsi), %rsi

        TDCALL

        xchgq   %rsi, (%rsp)            /* the block back; the returned RSI waits on the stack */
        movq    %rcx, TDX_BLOCK_RCX(%rsi)
        movq    %rdx, TDX_BLOCK_RDX(%rsi)
        movq    %r8, TDX_BLOCK_R8(%rsi)
        movq    %r9, TDX_BLOCK_R9(%rsi)
        movq    %r10, TDX_BLOCK_R10(%rsi)
        movq    %r11, TDX_BLOCK_R11(%rsi)
        movq    %r12, TDX_BLOCK_R12(%rsi)
        movq    %r13, TDX_BLOCK_R13(%rsi)
        movq    %r14, TDX_BLOCK_R14(%rsi)
        movq    %r15, TDX_BLOCK_R15(%rsi)
        movq    %rbx, TDX_BLOCK_RBX(%rsi)
        movq    %rdi, TDX_BLOCK_RDI(%rsi)
        popq    TDX_BLOCK_RSI(%rsi)

        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d
        xorl    %edi, %edi

        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size tdcall_full, . - tdcall_full

#if KIMAGE_HOST
        .section .note.GNU-stack, "", @progbits
#endif
