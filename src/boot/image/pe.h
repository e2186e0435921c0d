// PE/COFF header checks and section lookup, for the stub's own image, addons and the kernel image.
// Sections may be grouped into boot profiles: each ".profile" section opens a group that runs up to
// the next ".profile"; the sections before the first one form the base group.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "efi/pe.h"
#include "efi/protocols.h"

namespace stub {

struct hwid_device;

// Where one named section lies. memory_size 0 means absent. All readers use the memory pair: the
// bytes are memory_size bytes at the image base plus memory_offset.
struct section_vector {
  uint64_t memory_size;
  uint64_t memory_offset;
  uint64_t file_size;
  uint64_t file_offset;
};

constexpr bool section_present(const section_vector &s) { return s.memory_size > 0; }

// Indexes into every sections array filled from known_section_names.
enum section_index : size_t {
  SECTION_TAVIK,
  SECTION_OSREL,
  SECTION_CMDLINE,
  SECTION_INITRD,
  SECTION_UCODE,
  SECTION_SPLASH,
  SECTION_DTB,
  SECTION_UNAME,
  SECTION_SBAT,
  SECTION_PCRSIG,
  SECTION_PCRPKEY,
  SECTION_PROFILE,
  SECTION_DTBAUTO,
  SECTION_HWIDS,
  _SECTION_MAX,
};

// NULL-terminated; index i names entry i of a sections array.
extern const char *const known_section_names[_SECTION_MAX + 1];
// The kernel image's compatibility-entry section.
extern const char *const compat_section_names[2];

// The checks that make a PE header usable: "PE\0\0", Machine x86-64 (or 0 with
// allow_compatibility), at least one section, a PE32 or PE32+ optional header magic. pe must have
// 26 readable bytes.
bool verify_pe(const void *dos, const void *pe, bool allow_compatibility);

// Compares an 8-byte, NUL-padded section-name field with a wanted name.
bool pe_section_name_equal(const uint8_t name[8], const char *wanted);

// Headers of a PE image held in a buffer of size bytes: every byte read lies inside the buffer.
struct pe_image_headers {
  const uint8_t *pe;                      // "PE\0\0"
  const uint8_t *optional_header;         // pe + 24
  size_t optional_header_available;       // readable bytes from optional_header to the buffer's end
  const pe::SectionHeader *section_table;  // may be unaligned: read with load_section_header
  size_t n_section_table;
  uint32_t size_of_image;  // SizeOfImage; 0 when the optional header is too short to hold it
};
bool pe_headers_from_buffer(const void *base, size_t size, bool allow_compatibility, pe_image_headers *out);

// A copy of header i, safe for unaligned tables.
pe::SectionHeader load_section_header(const pe::SectionHeader *table, size_t i);

// The section table of an image loaded at base, and its SizeOfImage.
bool pe_section_table_from_base(const void *base, const pe::SectionHeader **table, size_t *n,
                                uint32_t *size_of_image);

// Section table of the image at base, then pe_locate_sections. EFI_LOAD_ERROR for bad headers.
EFI_STATUS pe_memory_locate_sections(const void *base, const char *const section_names[],
                                     section_vector *sections);

// Fills sections[i] for each found section_names[i]; never clears an entry, so a second lookup can
// be layered over the first. First match wins. A ".dtbauto" section is taken only when
// pe_use_this_dtb accepts it: with a firmware device tree by its root "compatible"; else by the
// device record that chid_match chose from the range's ".hwids". A section whose memory range does
// not end within size_of_image bytes of the image is not found: nothing outside the image is read.
void pe_locate_sections(const pe::SectionHeader *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t size_of_image,
                        section_vector *sections);
// device_table is the ".hwids" content (device_table_size bytes) and device the record chosen from
// it; NULL, 0 and NULL when there is none.
void pe_locate_sections_internal(const pe::SectionHeader *section_table, size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base,
                                 uint64_t size_of_image, const void *device_table, size_t device_table_size, const hwid_device *device,
                                 section_vector *sections);

bool looking_for_dbauto(const char *const section_names[]);
// Whether the ".dtbauto" candidate dtb (dtb_size bytes), section section_nr of the range searched,
// suits this machine. No byte outside the device_table_size bytes of device_table is read.
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const hwid_device *device, const void *device_table,
                     size_t device_table_size, size_t section_nr);

// profile UINT32_MAX is the base group. EFI_NOT_FOUND when there is no table or no such profile.
EFI_STATUS pe_locate_profile_sections(const pe::SectionHeader *section_table, size_t n_section_table,
                                      uint32_t profile, uint64_t validate_base, uint64_t size_of_image,
                                      section_vector *sections);
// Headers in the group that start opens: from a ".profile" header, it and the headers up to the
// next one; from any other header, the base group up to the first ".profile".
size_t pe_section_table_find_profile_length(const pe::SectionHeader *section_table, size_t n_section_table,
                                            const pe::SectionHeader *start);

// 8-bit copy of a section of a loaded image, at most memory_size bytes, ending at the first NUL.
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector &section);
// UTF-16 copy of a section of a loaded image, converted from UTF-8 over at most memory_size bytes,
// ending at the first NUL.
CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector &section);

}  // namespace stub
