/* Constants that the paging assembly and its C++ users share: one definition, included by both
 * (plain #defines, so that the assembler's preprocessor reads it too). */
#pragma once

/* The trampoline blob: its whole size, the bytes of code before the patch word, and the offset of
 * the 32-bit target field of its far jump back to 64-bit mode (the patch word holds that offset). */
#define PAGING_TRAMPOLINE_BYTES 0xA0
#define PAGING_TRAMPOLINE_CODE_BYTES 0x66
#define PAGING_TRAMPOLINE_JUMP_FIELD 0x60

/* Selectors the trampoline and the 32-bit gates use: a flat 32-bit code segment and a 64-bit code
 * segment, at these places in the boot GDT and in the EFI entry stub's switch GDT. */
#define PAGING_CODE32_SELECTOR 0x08
#define PAGING_CODE64_SELECTOR 0x10

/* Intel SDM vol. 3A, 2.5 and 2.2.1: CR0.PG, CR4.LA57, IA32_EFER.LME. */
#define CR0_PG_BIT 31
#define CR4_LA57_BIT 12
#define MSR_EFER 0xC0000080
#define EFER_LME_BIT 8
