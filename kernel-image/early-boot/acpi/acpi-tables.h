// The ACPI structures the early-boot lookups read (ACPI 6.5: 5.2.5 RSDP, 5.2.6 system description
// table header, 5.2.7 RSDT, 5.2.8 XSDT, 5.2.16 SRAT and its memory affinity structure), and the EFI
// configuration-table GUIDs under which firmware publishes the RSDP (UEFI 2.10, 4.6.1.1).
#pragma once

#include "early-boot/visibility.h"

#include "efi/efi.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

struct __attribute__((packed)) acpi_rsdp {
  char signature[8];  // "RSD PTR "
  uint8_t checksum;   // the first 20 bytes sum to 0
  char oem_id[6];
  uint8_t revision;   // 0 for ACPI 1.0 (20 bytes); from 2 on the whole 36 bytes count
  uint32_t rsdt_address;
  uint32_t length;
  uint64_t xsdt_address;
  uint8_t extended_checksum;  // all 36 bytes sum to 0
  uint8_t reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);

inline constexpr size_t kRsdpV1Size = 20;  // the part the first checksum covers
inline constexpr char kRsdpSignature[] = "RSD PTR ";

struct __attribute__((packed)) acpi_table_header {
  char signature[4];
  uint32_t length;  // of the whole table, this header included
  uint8_t revision;
  uint8_t checksum;
  char oem_id[6];
  char oem_table_id[8];
  uint32_t oem_revision;
  uint32_t creator_id;
  uint32_t creator_revision;
};
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);

// The SRAT's structures start after its header and 12 reserved bytes; each begins {type, length}.
inline constexpr uint32_t kSratStructuresOffset = 48;
inline constexpr uint8_t kSratMemoryAffinity = 1;

struct __attribute__((packed)) srat_memory_affinity {
  uint8_t type;
  uint8_t length;  // 40
  uint32_t proximity_domain;
  uint16_t reserved1;
  uint64_t base_address;
  uint64_t length_bytes;
  uint32_t reserved2;
  uint32_t flags;
  uint64_t reserved3;
};
static_assert(sizeof(srat_memory_affinity) == 40);
static_assert(offsetof(srat_memory_affinity, base_address) == 8);
static_assert(offsetof(srat_memory_affinity, length_bytes) == 16);
static_assert(offsetof(srat_memory_affinity, flags) == 28);

inline constexpr uint32_t kSratHotPluggable = 1u << 1;

inline constexpr EFI_GUID ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr EFI_GUID ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

}  // namespace early
