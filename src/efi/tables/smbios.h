// SMBIOS entry points and structure headers (DMTF DSP0134 3.7, sections 5.2 and 6.1) and the
// configuration-table GUIDs under which UEFI firmware publishes the entry points (UEFI 2.10 section
// 4.6). Entry points lie at any alignment in firmware memory, so they are packed.
#pragma once

#include "efi/efi.h"

inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};

// The 2.1 entry point, "_SM_" (section 5.2.1). Its length is 0x1F; an erratum of the 2.1 text gave
// 0x1E, which firmware of that time still reports.
struct __attribute__((packed)) SmbiosEntryPoint {
  uint8_t anchor_string[4];
  uint8_t entry_point_structure_checksum;
  uint8_t entry_point_length;
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t max_structure_size;
  uint8_t entry_point_revision;
  uint8_t formatted_area[5];
  uint8_t intermediate_anchor_string[5];
  uint8_t intermediate_checksum;
  uint16_t table_length;
  uint32_t table_address;
  uint16_t number_of_smbios_structures;
  uint8_t smbios_bcd_revision;
};
static_assert(offsetof(SmbiosEntryPoint, entry_point_length) == 5);
static_assert(offsetof(SmbiosEntryPoint, table_length) == 22);
static_assert(offsetof(SmbiosEntryPoint, table_address) == 24);
static_assert(sizeof(SmbiosEntryPoint) == 31);

// The 3.0 entry point, "_SM3_" (section 5.2.2). table_maximum_size bounds the structure table; the
// table itself may end earlier, at its type 127 structure.
struct __attribute__((packed)) Smbios3EntryPoint {
  uint8_t anchor_string[5];
  uint8_t entry_point_structure_checksum;
  uint8_t entry_point_length;
  uint8_t major_version;
  uint8_t minor_version;
  uint8_t docrev;
  uint8_t entry_point_revision;
  uint8_t reserved;
  uint32_t table_maximum_size;
  uint64_t table_address;
};
static_assert(offsetof(Smbios3EntryPoint, entry_point_length) == 6);
static_assert(offsetof(Smbios3EntryPoint, table_maximum_size) == 12);
static_assert(offsetof(Smbios3EntryPoint, table_address) == 16);
static_assert(sizeof(Smbios3EntryPoint) == 24);

// Every structure starts with this header (section 6.1.2); length covers the formatted area, header
// included, and the string set follows it.
struct __attribute__((packed)) SmbiosHeader {
  uint8_t type;
  uint8_t length;
  uint16_t handle;
};
static_assert(sizeof(SmbiosHeader) == 4);

inline constexpr uint8_t kSmbiosTypeSystemInformation = 1;
inline constexpr uint8_t kSmbiosTypeOemStrings = 11;
inline constexpr uint8_t kSmbiosTypeEndOfTable = 127;

// OEM strings (section 7.12): the header and the number of strings in the set.
struct __attribute__((packed)) SmbiosTableType11 {
  SmbiosHeader header;
  uint8_t count;
};
static_assert(sizeof(SmbiosTableType11) == 5);

// System information (section 7.2): the string number of the product name.
inline constexpr size_t kSmbiosSystemProductNameOffset = 5;

// EFI_SMBIOS_PROTOCOL (UEFI Platform Initialization 1.7, volume 5, section 6.3): the firmware's own
// view of its SMBIOS structures. GetNext hands out each record as the structure followed by its
// string set; handle 0xFFFE starts a search.
using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;
using EFI_SMBIOS_TABLE_HEADER = SmbiosHeader;
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                          EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
  EFI_STATUS(EFIAPI *UpdateString)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                                   UINTN *StringNumber, CHAR8 *String);
  EFI_STATUS(EFIAPI *Remove)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
  EFI_STATUS(EFIAPI *GetNext)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                              EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                              EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20);

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
