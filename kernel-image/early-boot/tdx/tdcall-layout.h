/* Byte offsets of the TDX register block, shared by tdcall.S and the C++ view in tdcall.h (which
 * pins its members to them). The block holds the registers TDCALL takes and gives, in this order. */
#pragma once

#define TDX_BLOCK_RCX 0
#define TDX_BLOCK_RDX 8
#define TDX_BLOCK_R8 16
#define TDX_BLOCK_R9 24
#define TDX_BLOCK_R10 32
#define TDX_BLOCK_R11 40
#define TDX_BLOCK_R12 48
#define TDX_BLOCK_R13 56
#define TDX_BLOCK_R14 64
#define TDX_BLOCK_R15 72
#define TDX_BLOCK_RBX 80
#define TDX_BLOCK_RDI 88
#define TDX_BLOCK_RSI 96
#define TDX_BLOCK_SIZE 104
