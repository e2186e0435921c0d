// Where the kernel finds the EFI system table and the memory map the firmware left behind.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) efi_info {
  uint32_t efi_loader_signature;  // kEfiLoaderSignature64 or kEfiLoaderSignature32
  uint32_t efi_systab;
  uint32_t efi_memdesc_size;
  uint32_t efi_memdesc_version;
  uint32_t efi_memmap;
  uint32_t efi_memmap_size;
  uint32_t efi_systab_hi;
  uint32_t efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);
static_assert(offsetof(efi_info, efi_memmap) == 0x10);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1C);

// The signature's four bytes in memory order: "EL64" and "EL32". Anything else means no EFI.
inline constexpr uint32_t kEfiLoaderSignature64 = 0x34364C45;
inline constexpr uint32_t kEfiLoaderSignature32 = 0x32334C45;

}  // namespace boot_protocol
