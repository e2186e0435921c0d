// The SEV memory-acceptance protocol of AMD's firmware for SEV-SNP guests. The kernel image relies
// only on finding it by its GUID, calling its first member with the protocol itself as the only
// argument, and the status that call returns; what the member does is the firmware's.
#pragma once

#include "efi/efi.h"

struct SEV_MEMORY_ACCEPTANCE_PROTOCOL {
  EFI_STATUS(EFIAPI *Notify)(SEV_MEMORY_ACCEPTANCE_PROTOCOL *This);
};
static_assert(offsetof(SEV_MEMORY_ACCEPTANCE_PROTOCOL, Notify) == 0);

inline constexpr EFI_GUID SEV_MEMORY_ACCEPTANCE_PROTOCOL_GUID = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
