#include "boot/platform/smbios.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/core/util.h"

namespace stub {

namespace {

struct smbios_table {
  const uint8_t *start;
  size_t size;
};

// First match only: firmware that publishes a GUID twice gets its first entry read.
const void *find_configuration_table(const EFI_GUID &guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == guid) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// The entry point of type EntryPoint under guid, when it has its anchor and a plausible length byte;
// checksums are not verified. The length may not exceed the structure its version defines, and it
// must cover the fields read here: an entry point that claims to end before its table address
// describes no table.
template <typename EntryPoint, size_t N>
const EntryPoint *entry_point(const EFI_GUID &guid, const char (&anchor)[N]) {
  static_assert(N - 1 == sizeof(EntryPoint::anchor_string));
  const auto *ep = static_cast<const EntryPoint *>(find_configuration_table(guid));
  if (!ep || memcmp(ep->anchor_string, anchor, N - 1) != 0) return nullptr;
  if (ep->entry_point_length > sizeof(EntryPoint) ||
      ep->entry_point_length < offsetof(EntryPoint, table_address) + sizeof(ep->table_address))
    return nullptr;
  return ep;
}

// The SMBIOS 3 table when its entry point is usable, else the 2.x one.
bool locate_table(smbios_table *ret) {
  if (const auto *ep = entry_point<Smbios3EntryPoint>(SMBIOS3_TABLE_GUID, "_SM3_")) {
    *ret = {static_cast<const uint8_t *>(PHYSICAL_ADDRESS_TO_POINTER(ep->table_address)), ep->table_maximum_size};
    return true;
  }
  if (const auto *ep = entry_point<SmbiosEntryPoint>(SMBIOS_TABLE_GUID, "_SM_")) {
    *ret = {static_cast<const uint8_t *>(PHYSICAL_ADDRESS_TO_POINTER(ep->table_address)), ep->table_length};
    return true;
  }
  return false;
}

// Steps over a structure's string set: two NULs when it has no strings, else NUL-terminated
// strings up to and including the empty one that ends the set (an empty first string does not).
bool skip_string_set(const uint8_t **p, size_t *left) {
  if (*left >= 2 && (*p)[0] == 0 && (*p)[1] == 0) {
    *p += 2;
    *left -= 2;
    return true;
  }
  for (bool first = true;; first = false) {
    const auto *nul = static_cast<const uint8_t *>(memchr(*p, 0, *left));
    if (!nul) return false;
    size_t n = static_cast<size_t>(nul - *p) + 1;
    *p += n;
    *left -= n;
    if (n == 1 && !first) return true;
  }
}

// The next string of a string set that spans size bytes from *s, advancing past it: NULL for the
// empty string that ends the set, or for one whose NUL lies outside the area.
const char *next_string(const char **s, size_t *size) {
  const auto *nul = static_cast<const char *>(memchr(*s, 0, *size));
  if (!nul || nul == *s) return nullptr;
  const char *string = *s;
  *size -= static_cast<size_t>(nul - *s) + 1;
  *s = nul + 1;
  return string;
}

}  // namespace

const SmbiosHeader *smbios_find_table(uint8_t type, size_t min_length, size_t *ret_left) {
  if (ret_left) *ret_left = 0;

  smbios_table table;
  if (!locate_table(&table)) return nullptr;
  if (!table.start) return nullptr;

  const uint8_t *p = table.start;
  size_t left = table.size;
  for (;;) {
    if (left < sizeof(SmbiosHeader)) return nullptr;
    const auto *header = reinterpret_cast<const SmbiosHeader *>(p);
    if (header->type == kSmbiosTypeEndOfTable) return nullptr;
    // A formatted area shorter than its own header is as broken as one past the table's end.
    if (left < header->length || header->length < sizeof(SmbiosHeader)) return nullptr;
    if (header->type == type) {
      if (header->length < min_length) return nullptr;
      if (ret_left) *ret_left = left;
      return header;
    }
    p += header->length;
    left -= header->length;
    if (!skip_string_set(&p, &left)) return nullptr;
  }
}

const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left) {
  ASSERT(left >= header->length);
  const char *s = reinterpret_cast<const char *>(header) + header->length;
  size_t size = left - header->length;
  if (nr == 0 || size == 0) return nullptr;
  for (;;) {
    const char *string = next_string(&s, &size);
    if (!string || --nr == 0) return string;
  }
}

const char *smbios_find_oem_string(const char *key) {
  ASSERT(key);
  size_t left;
  const auto *type11 = reinterpret_cast<const SmbiosTableType11 *>(
      smbios_find_table(kSmbiosTypeOemStrings, sizeof(SmbiosTableType11), &left));
  if (!type11) return nullptr;
  ASSERT(left >= type11->header.length);

  // The strings follow the formatted area, however long a later SMBIOS version makes it.
  const char *s = reinterpret_cast<const char *>(type11) + type11->header.length;
  size_t size = left - type11->header.length;
  size_t key_length = strlen8(key);
  for (;;) {
    const char *string = next_string(&s, &size);
    if (!string) return nullptr;
    // The string's NUL lies inside the table, so the comparison stops there at the latest.
    if (strncmp8(string, key, key_length) == 0 && string[key_length] == '=') return string + key_length + 1;
  }
}

}  // namespace stub
