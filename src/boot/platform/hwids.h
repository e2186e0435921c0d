// Hardware IDs: the machine's Computer Hardware IDs (CHIDs), name-based GUIDs hashed with SHA-1
// from its SMBIOS texts, and the ".hwids" section of device records that names a device tree for a
// CHID. chid_match picks the record of the most specific CHID the machine has; the ".dtbauto"
// choice (pe.cpp) then takes the tree whose root "compatible" is that record's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace stub {

// The SMBIOS texts a CHID is made of, numbered by their bit in a field mask.
enum chid_smbios_field : size_t {
  CHID_SMBIOS_MANUFACTURER,            // type 1, offset 4
  CHID_SMBIOS_FAMILY,                  // type 1, offset 0x1A
  CHID_SMBIOS_PRODUCT_NAME,            // type 1, offset 5
  CHID_SMBIOS_PRODUCT_SKU,             // type 1, offset 0x19
  CHID_SMBIOS_BASEBOARD_MANUFACTURER,  // type 2, offset 4
  CHID_SMBIOS_BASEBOARD_PRODUCT,       // type 2, offset 5
  _CHID_SMBIOS_FIELDS_MAX,
};

inline constexpr size_t CHID_TYPES_MAX = 15;

// Fields hashed into CHID n; 0 for the CHIDs not computed (all-zero GUID).
extern const uint32_t chid_field_masks[CHID_TYPES_MAX];
// The CHIDs tried by chid_match, most specific first. CHID 13 is computed but never tried.
extern const size_t chid_match_order[9];

// The raw SMBIOS strings, read once per boot: pointers into the firmware's table, NULL for a
// missing field. Host tests that replace the SMBIOS table clear `filled` before and after.
struct chid_smbios_fields_cache {
  const char *field[_CHID_SMBIOS_FIELDS_MAX];
  bool filled;
};
extern chid_smbios_fields_cache chid_smbios_fields;

// One device of a ".hwids" section, little-endian, at any alignment within the section.
inline constexpr uint32_t HWID_DEVICE_DESCRIPTOR = 0x1000001C;
struct __attribute__((packed)) hwid_device {
  uint32_t descriptor;  // HWID_DEVICE_DESCRIPTOR; 0 ends the list
  uint8_t chid[16];     // EFI_GUID layout
  uint32_t name_offset;  // not read here
  uint32_t compatible_offset;  // from the section's start to an 8-bit NUL-terminated string; 0: none
};
static_assert(sizeof(hwid_device) == 28);

// New UTF-16 text of an SMBIOS field, normalised: leading spaces, then leading '0's, and trailing
// spaces removed. NULL gives the empty text. The caller frees it.
CHAR16 *chid_smbios_field_to_str16(const char *s);

// Fills chid_smbios_fields when it is not filled yet; a missing table or structure leaves its
// fields NULL.
void chid_smbios_fields_get();

// The machine's 15 CHIDs, the all-zero GUID where the field mask is 0.
void compute_chids(EFI_GUID ret_chids[CHID_TYPES_MAX]);

// Device records at the start of the size-byte section at table, up to the end record. Only
// records followed by at least one more byte of the section count. EFI_UNSUPPORTED for a record of
// another descriptor before the end record.
EFI_STATUS hwid_devices_count(const void *table, size_t size, size_t *ret_n);

// The device record, a pointer into the size-byte section at table (not NULL), whose CHID is the
// machine's most specific one; among records of one CHID the first. EFI_NOT_FOUND when there are no
// records or none matches; EFI_UNSUPPORTED for a broken table.
EFI_STATUS chid_match(const void *table, size_t size, const hwid_device **ret_device);

// The record's root "compatible" string when it is a device record with a compatible offset and the
// whole string, NUL included, lies inside the size-byte section at table; NULL otherwise.
const char *hwid_device_compatible(const void *table, size_t size, const hwid_device *device);

}  // namespace stub
