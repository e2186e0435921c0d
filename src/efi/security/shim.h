// The one interface of the shim first-stage loader that the stub relies on: a protocol found under
// SHIM_LOCK_GUID whose first member verifies an image in memory against the loader's trust store.
// Nothing else of the loader's protocol is read, so nothing else is declared.
#pragma once

#include "efi/efi.h"

// The loader is built with the System V x86-64 convention and exports Verify as it is, unlike
// every other firmware call; the stub itself is built for the Microsoft convention.
#define SHIM_SYSV_ABI __attribute__((sysv_abi))

// EFI_SUCCESS means the loader accepts the Size bytes at Buffer.
using SHIM_LOCK_VERIFY = EFI_STATUS(SHIM_SYSV_ABI *)(void *Buffer, UINT32 Size);

// Only the leading member; the loader's further members follow it and are never touched.
struct SHIM_LOCK_PROTOCOL {
  SHIM_LOCK_VERIFY Verify;
};
static_assert(sizeof(SHIM_LOCK_PROTOCOL) == 8);
static_assert(offsetof(SHIM_LOCK_PROTOCOL, Verify) == 0);

inline constexpr EFI_GUID SHIM_LOCK_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
