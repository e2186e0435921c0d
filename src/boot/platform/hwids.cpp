/*
 * Computes the machine's hardware ID GUIDs from its SMBIOS texts and finds the device record that
 * fits them best. chid_match drives the work: compute_chids fills the string cache, normalises the
 * texts and hashes the subset each mask selects, then the record table is checked and searched.
 * The cache is the shared state, and it points into the firmware's table. hwid_device_compatible
 * needs the same table and size as the search, since a record's offset counts from the table's
 * start.
 */
#include "boot/platform/hwids.h"

#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/platform/smbios.h"
#include "boot/core/string.h"
#include "boot/core/util.h"
#include "fundamental/sha1.h"

namespace stub {

// Bit b selects field b of chid_smbios_field. Entry 6, 0x39, has bits 0, 3, 4 and 5: manufacturer,
// product SKU and both baseboard fields.
const uint32_t chid_field_masks[CHID_TYPES_MAX] = {
    0x00, 0x00, 0x00, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0x00, 0x31, 0x00,
};

// Entries 6, 8 and 10 go ahead of entry 4: all have four fields, but entry 4 has none of the
// baseboard. An index with a zero mask must not appear here, or records would be compared with the
// all-zero GUID.
const size_t chid_match_order[9] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

chid_smbios_fields_cache chid_smbios_fields = {};

namespace {

constexpr uint8_t kSmbiosTypeBaseboardInformation = 2;
// The family number sits at offset 0x1A = 26, so 27 bytes keep every read of field_string inside
// the formatted area.
constexpr size_t kSystemInformationMinLength = 27;
constexpr size_t kBaseboardInformationMinLength = 8;

// Every CHID's namespace, 70ffd812-4c7f-4c7d-0000-000000000000, in network byte order.
constexpr uint8_t kChidNamespace[16] = {0x70, 0xFF, 0xD8, 0x12, 0x4C, 0x7F, 0x4C, 0x7D};

// The string whose number is the byte at offset of the structure's formatted area.
const char *field_string(const SmbiosHeader *h, size_t offset, size_t left) {
  return smbios_get_string(h, reinterpret_cast<const uint8_t *>(h)[offset], left);
}

// The text without its NUL, two bytes per code unit, little-endian.
void hash_str16(const CHAR16 *s, sha1_ctx *ctx) {
  for (; *s; s++) {
    uint8_t unit[2] = {static_cast<uint8_t>(*s), static_cast<uint8_t>(*s >> 8)};
    sha1_process_bytes(unit, sizeof(unit), ctx);
  }
}

constexpr uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// RFC 4122 version 5 from the SHA-1 digest, stored as an EFI GUID.
EFI_GUID guid_from_digest(const uint8_t d[kSha1DigestSize]) {
  EFI_GUID g;
  g.Data1 = load_be32(d);
  g.Data2 = load_be16(d + 4);
  // The top four bits become version 5: digest bytes AB CD give 0x5BCD. Data4[0] gets the variant
  // bits 10 in the same way, and the digest's last four bytes go unused.
  g.Data3 = static_cast<uint16_t>((load_be16(d + 6) & 0x0FFF) | 0x5000);
  for (size_t i = 0; i < 8; i++) g.Data4[i] = d[8 + i];
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

const hwid_device *record_at(const void *table, size_t n) {
  return reinterpret_cast<const hwid_device *>(static_cast<const uint8_t *>(table) + n * sizeof(hwid_device));
}

}  // namespace

// Each strip runs once, in this order: "  00 12 " becomes " 12", keeping the space behind the
// zeros, and "0000" becomes empty.
CHAR16 *chid_smbios_field_to_str16(const char *s) {
  if (s) {
    size_t n = strlen8(s);
    while (n > 0 && *s == ' ') s++, n--;
    while (n > 0 && *s == '0') s++, n--;
    while (n > 0 && s[n - 1] == ' ') n--;
    if (n > 0) return xstrn8_to_16(s, n);
  }
  CHAR16 *empty = xnew<CHAR16>(1);
  empty[0] = 0;
  return empty;
}

void chid_smbios_fields_get() {
  if (chid_smbios_fields.filled) return;
  const char **f = chid_smbios_fields.field;

  size_t left;
  const SmbiosHeader *system = smbios_find_table(kSmbiosTypeSystemInformation, kSystemInformationMinLength, &left);
  f[CHID_SMBIOS_MANUFACTURER] = system ? field_string(system, 4, left) : nullptr;
  f[CHID_SMBIOS_PRODUCT_NAME] = system ? field_string(system, 5, left) : nullptr;
  f[CHID_SMBIOS_PRODUCT_SKU] = system ? field_string(system, 0x19, left) : nullptr;
  f[CHID_SMBIOS_FAMILY] = system ? field_string(system, 0x1A, left) : nullptr;

  const SmbiosHeader *board =
      smbios_find_table(kSmbiosTypeBaseboardInformation, kBaseboardInformationMinLength, &left);
  f[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = board ? field_string(board, 4, left) : nullptr;
  f[CHID_SMBIOS_BASEBOARD_PRODUCT] = board ? field_string(board, 5, left) : nullptr;

  // Set even when a structure was missing, so the NULL fields are final and the table is not
  // searched again.
  chid_smbios_fields.filled = true;
}

void compute_chids(EFI_GUID ret_chids[CHID_TYPES_MAX]) {
  ASSERT(ret_chids);
  chid_smbios_fields_get();

  CHAR16 *text[_CHID_SMBIOS_FIELDS_MAX];
  for (size_t b = 0; b < _CHID_SMBIOS_FIELDS_MAX; b++)
    text[b] = chid_smbios_field_to_str16(chid_smbios_fields.field[b]);

  static constexpr CHAR16 kSeparator[] = u"&";
  for (size_t n = 0; n < CHID_TYPES_MAX; n++) {
    uint32_t mask = chid_field_masks[n];
    if (mask == 0) {
      ret_chids[n] = {};
      continue;
    }
    sha1_ctx ctx;
    sha1_init_ctx(&ctx);
    sha1_process_bytes(kChidNamespace, sizeof(kChidNamespace), &ctx);
    for (size_t b = 0; b < _CHID_SMBIOS_FIELDS_MAX; b++) {
      if (!(mask & (1u << b))) continue;
      // The separator depends on the bit, not on the text: with mask 0x09 and no SKU, the
      // manufacturer and a bare "&" are hashed.
      if (b != 0) hash_str16(kSeparator, &ctx);
      hash_str16(text[b], &ctx);
    }
    uint8_t digest[kSha1DigestSize];
    ret_chids[n] = guid_from_digest(sha1_finish_ctx(&ctx, digest));
  }

  for (CHAR16 *t : text) free(t);
}

EFI_STATUS hwid_devices_count(const void *table, size_t size, size_t *ret_n) {
  ASSERT(table);
  ASSERT(ret_n);
  // A 56-byte section filled by two records yields 1, because nothing follows the second.
  size_t n = 0;
  // A record counts only when the section goes on after it: (n + 1) x 28 < size.
  for (; n < size / sizeof(hwid_device) && (n + 1) * sizeof(hwid_device) < size; n++) {
    uint32_t descriptor = record_at(table, n)->descriptor;
    if (descriptor == 0) break;
    if (descriptor != HWID_DEVICE_DESCRIPTOR) return EFI_UNSUPPORTED;
  }
  *ret_n = n;
  return EFI_SUCCESS;
}

EFI_STATUS chid_match(const void *table, size_t size, const hwid_device **ret_device) {
  ASSERT(table);
  ASSERT(ret_device);

  EFI_GUID chids[CHID_TYPES_MAX];
  compute_chids(chids);

  size_t n_devices;
  EFI_STATUS err = hwid_devices_count(table, size, &n_devices);
  if (err != EFI_SUCCESS) return err;
  if (n_devices == 0) return EFI_NOT_FOUND;

  // The CHIDs form the outer loop, so a more specific match late in the table beats a less
  // specific one near its start.
  for (size_t n : chid_match_order)
    for (size_t i = 0; i < n_devices; i++) {
      const hwid_device *device = record_at(table, i);
      if (memcmp(device->chid, &chids[n], sizeof(device->chid)) != 0) continue;
      *ret_device = device;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

const char *hwid_device_compatible(const void *table, size_t size, const hwid_device *device) {
  if (!table || !device || device->descriptor != HWID_DEVICE_DESCRIPTOR) return nullptr;
  size_t offset = device->compatible_offset;
  if (offset == 0 || offset >= size) return nullptr;
  const char *s = static_cast<const char *>(table) + offset;
  // The offset is below size here, so the search covers at least one byte and stops at the
  // section's end.
  return memchr(s, 0, size - offset) ? s : nullptr;
}

}  // namespace stub
