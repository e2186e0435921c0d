#include "boot/image/pe.h"

#include "boot/platform/devicetree.h"
#include "boot/core/firmware.h"
#include "boot/platform/hwids.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/core/util.h"

namespace stub {

const char *const known_section_names[_SECTION_MAX + 1] = {
    ".tavik", ".osrel", ".cmdline", ".initrd", ".ucode",   ".splash",   ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", nullptr,
};

const char *const compat_section_names[2] = {".compat", nullptr};

namespace {


constexpr size_t kCoffMachine = 4;
constexpr size_t kCoffNumberOfSections = 6;
constexpr size_t kCoffSizeOfOptionalHeader = 20;

bool is_profile_header(const pe::SectionHeader *table, size_t i) {
  pe::SectionHeader h = load_section_header(table, i);
  return pe_section_name_equal(h.Name, ".profile");
}

}  // namespace

bool verify_pe(const void *dos, const void *pe, bool allow_compatibility) {
  ASSERT(dos);
  const auto *p = static_cast<const uint8_t *>(pe);
  if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0) return false;
  uint16_t machine = read_le16(p + kCoffMachine);
  if (machine != pe::kMachineX8664 && !(allow_compatibility && machine == pe::kMachineUnknown)) return false;
  if (read_le16(p + kCoffNumberOfSections) == 0) return false;
  uint16_t magic = read_le16(p + pe::kOptionalHeaderOffset);
  return magic == pe::kOptionalMagicPe32 || magic == pe::kOptionalMagicPe32Plus;
}

bool pe_section_name_equal(const uint8_t name[8], const char *wanted) {
  for (size_t i = 0; i < 8; i++) {
    if (name[i] != static_cast<uint8_t>(wanted[i])) return false;
    if (name[i] == 0) return true;
  }
  return true;
}

bool pe_headers_from_buffer(const void *base, size_t size, bool allow_compatibility, pe_image_headers *out) {
  ASSERT(base);
  const auto *b = static_cast<const uint8_t *>(base);
  if (size < sizeof(pe::DosHeader) || b[0] != 'M' || b[1] != 'Z') return false;
  uint32_t e_lfanew = read_le32(b + pe::kDosLfanewOffset);
  if (e_lfanew < sizeof(pe::DosHeader)) return false;
  // The signature, the COFF header and the optional header's magic.
  if (e_lfanew > size || size - e_lfanew < pe::kOptionalHeaderOffset + 2) return false;
  const uint8_t *p = b + e_lfanew;
  if (!verify_pe(b, p, allow_compatibility)) return false;

  size_t table_offset = size_t{e_lfanew} + pe::kOptionalHeaderOffset + read_le16(p + kCoffSizeOfOptionalHeader);
  size_t n = read_le16(p + kCoffNumberOfSections);
  if (table_offset > size || (size - table_offset) / sizeof(pe::SectionHeader) < n) return false;

  out->pe = p;
  out->optional_header = p + pe::kOptionalHeaderOffset;
  out->optional_header_available = size - e_lfanew - pe::kOptionalHeaderOffset;
  out->section_table = reinterpret_cast<const pe::SectionHeader *>(b + table_offset);
  out->n_section_table = n;
  // At the same place in the PE32 and PE32+ layouts.
  constexpr size_t kSizeOfImage = offsetof(pe::OptionalHeader64, SizeOfImage);
  out->size_of_image =
      out->optional_header_available >= kSizeOfImage + 4 ? read_le32(out->optional_header + kSizeOfImage) : 0;
  return true;
}

pe::SectionHeader load_section_header(const pe::SectionHeader *table, size_t i) {
  pe::SectionHeader h;
  memcpy(&h, reinterpret_cast<const uint8_t *>(table) + i * sizeof(pe::SectionHeader), sizeof(h));
  return h;
}

bool pe_section_table_from_base(const void *base, const pe::SectionHeader **table, size_t *n,
                                uint32_t *size_of_image) {
  ASSERT(base);
  // A loaded image: the firmware checked its headers against the file when it loaded it, so the
  // bound is the address space, not a buffer.
  pe_image_headers h;
  size_t size = UINTPTR_MAX - reinterpret_cast<uintptr_t>(base);
  if (!pe_headers_from_buffer(base, size, /*allow_compatibility=*/false, &h)) return false;
  *table = h.section_table;
  *n = h.n_section_table;
  *size_of_image = h.size_of_image;
  return true;
}

EFI_STATUS pe_memory_locate_sections(const void *base, const char *const section_names[],
                                     section_vector *sections) {
  ASSERT(base);
  const pe::SectionHeader *table;
  size_t n;
  uint32_t size_of_image;
  if (!pe_section_table_from_base(base, &table, &n, &size_of_image)) return EFI_LOAD_ERROR;
  pe_locate_sections(table, n, section_names, reinterpret_cast<uintptr_t>(base), size_of_image, sections);
  return EFI_SUCCESS;
}

void pe_locate_sections_internal(const pe::SectionHeader *section_table, size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base,
                                 uint64_t size_of_image, const void *device_table, size_t device_table_size,
                                 const hwid_device *device, section_vector *sections) {
  ASSERT(section_table || n_section_table == 0);
  ASSERT(section_names);
  ASSERT(sections);

  if (n_section_table == 0) return;

  for (size_t i = 0; section_names[i]; i++)
    for (size_t j = 0; j < n_section_table; j++) {
      pe::SectionHeader h = load_section_header(section_table, j);
      if (!pe_section_name_equal(h.Name, section_names[i])) continue;

      // The image's memory is [validate_base, validate_base + size_of_image): a section outside it
      // (from an addon file, say) would have us read memory the image does not own.
      uint64_t section_end = uint64_t{h.VirtualAddress} + h.VirtualSize;
      uint64_t end;
      if (section_end > size_of_image || __builtin_add_overflow(validate_base, section_end, &end) ||
          end > UINTPTR_MAX)
        continue;

      if (strncmp8(section_names[i], ".dtbauto", 8) == 0 &&
          !pe_use_this_dtb(reinterpret_cast<const void *>(validate_base + h.VirtualAddress), h.VirtualSize,
                           device, device_table, device_table_size, j))
        continue;

      sections[i] = {
          .memory_size = h.VirtualSize,
          .memory_offset = h.VirtualAddress,
          .file_size = min(h.SizeOfRawData, h.VirtualSize),
          .file_offset = h.PointerToRawData,
      };
      break;
    }
}

bool looking_for_dbauto(const char *const section_names[]) {
  ASSERT(section_names);
  for (size_t i = 0; section_names[i]; i++)
    if (strncmp8(section_names[i], ".dtbauto", 9) == 0) return true;
  return false;
}

namespace {

// The firmware's own device tree, when it published one.
const void *firmware_devicetree() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == EFI_DTB_TABLE_GUID) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

}  // namespace

bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const hwid_device *device, const void *device_table,
                     size_t device_table_size, size_t section_nr) {
  ASSERT(dtb);

  // The firmware's tree decides whenever it names its machine; the device record is then unused.
  const void *fw_dtb = firmware_devicetree();
  const char *fw_compatible = fw_dtb ? devicetree_get_compatible(fw_dtb) : nullptr;
  if (fw_compatible) return devicetree_match_by_compatible(dtb, dtb_size, fw_compatible) == EFI_SUCCESS;

  // A record whose string does not lie inside its ".hwids" section matches no candidate.
  const char *compatible = hwid_device_compatible(device_table, device_table_size, device);
  if (!compatible) return false;

  EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, compatible);
  if (err == EFI_INVALID_PARAMETER) {
    log_error(err, "Found bad DT blob in PE section %zu", section_nr);
    return false;
  }
  return err == EFI_SUCCESS;
}

void pe_locate_sections(const pe::SectionHeader *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t size_of_image,
                        section_vector *sections) {
  if (!looking_for_dbauto(section_names)) {
    pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, size_of_image, nullptr, 0,
                                nullptr, sections);
    return;
  }
  ASSERT(validate_base != 0);

  // With a firmware tree, pe_use_this_dtb matches against it and no hardware ID is needed.
  if (firmware_devicetree()) {
    pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, size_of_image, nullptr, 0,
                                nullptr, sections);
    return;
  }

  static const char *const hwids_section_names[] = {".hwids", nullptr};
  section_vector hwids_section[1] = {};
  pe_locate_sections_internal(section_table, n_section_table, hwids_section_names, validate_base, size_of_image, nullptr, 0,
                              nullptr, hwids_section);
  if (!section_present(hwids_section[0])) {
    pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, size_of_image, nullptr, 0,
                                nullptr, sections);
    return;
  }

  const void *device_table = reinterpret_cast<const void *>(validate_base + hwids_section[0].memory_offset);
  size_t device_table_size = hwids_section[0].memory_size;
  const hwid_device *device = nullptr;
  EFI_STATUS err = chid_match(device_table, device_table_size, &device);
  if (err != EFI_SUCCESS) {
    log_error(err, "HWID matching failed, no DT blob will be selected: %m");
    device_table = nullptr;
    device_table_size = 0;
    device = nullptr;
  }
  pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, size_of_image, device_table,
                              device_table_size, device, sections);
}

size_t pe_section_table_find_profile_length(const pe::SectionHeader *section_table, size_t n_section_table,
                                            const pe::SectionHeader *start) {
  ASSERT(start >= section_table);
  ASSERT(start < section_table + n_section_table);
  size_t first = static_cast<size_t>(start - section_table);
  size_t i = first;
  if (is_profile_header(section_table, first))
    i++;  // a profile group holds its own ".profile" section
  else
    ASSERT(n_section_table > 0);
  while (i < n_section_table && !is_profile_header(section_table, i)) i++;
  return i - first;
}

EFI_STATUS pe_locate_profile_sections(const pe::SectionHeader *section_table, size_t n_section_table,
                                      uint32_t profile, uint64_t validate_base, uint64_t size_of_image,
                                      section_vector *sections) {
  ASSERT(section_table || n_section_table == 0);
  ASSERT(sections);

  const pe::SectionHeader *start;
  size_t n;
  if (profile == UINT32_MAX) {
    if (!section_table) return EFI_NOT_FOUND;
    start = section_table;
    // A first section named ".profile" leaves the base group empty.
    n = n_section_table > 0 && !is_profile_header(section_table, 0)
            ? pe_section_table_find_profile_length(section_table, n_section_table, start)
            : 0;
  } else {
    if (n_section_table == 0) return EFI_NOT_FOUND;
    start = nullptr;
    uint32_t seen = 0;
    for (size_t i = 0; i < n_section_table; i++) {
      if (!is_profile_header(section_table, i)) continue;
      if (seen == profile) {
        start = section_table + i;
        break;
      }
      seen++;
    }
    if (!start) return EFI_NOT_FOUND;
    n = pe_section_table_find_profile_length(section_table, n_section_table, start);
  }

  pe_locate_sections(start, n, known_section_names, validate_base, size_of_image, sections);
  return EFI_SUCCESS;
}

char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector &section) {
  ASSERT(loaded_image);
  return xstrndup8(static_cast<const char *>(loaded_image->ImageBase) + section.memory_offset,
                   section.memory_size);
}

CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector &section) {
  ASSERT(loaded_image);
  return xstrn8_to_16(static_cast<const char *>(loaded_image->ImageBase) + section.memory_offset,
                      section.memory_size);
}

}  // namespace stub
