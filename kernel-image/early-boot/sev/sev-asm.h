/* SEV constants that the 32-bit assembly and the C++ SEV code share: one definition, included by both
 * (plain #defines, so that the assembler's preprocessor reads it too). */
#pragma once

/* AMD64 APM vol. 2, 15.34: the SEV status MSR, the GHCB MSR and the CPUID leaf that reports SEV and
 * the C-bit position. */
#define MSR_SEV_STATUS 0xC0010131
#define MSR_GHCB 0xC0010130
#define CPUID_SEV_LEAF 0x8000001F

/* GHCB MSR protocol codes in bits 0-11 of the MSR value: the CPUID request and its answer, and the
 * termination request (reason set and code in the bits above, 0 and 0 here). */
#define GHCB_MSR_CPUID_REQUEST 0x004
#define GHCB_MSR_CPUID_RESPONSE 0x005
#define GHCB_MSR_TERMINATE 0x100

/* The SVM exit code of CPUID. */
#define SVM_EXIT_CPUID 0x72
