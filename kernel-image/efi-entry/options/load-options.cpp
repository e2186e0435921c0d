#include "efi-entry/options/load-options.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"
#include "efi-entry/initrd/measure.h"
#include "efi-entry/print/print.h"

#include "early-boot/text/char-class.h"
#include "early-boot/console/formatter.h"

namespace efi_stub {
namespace {

// Load options are bytes from outside: UTF-16 units and record fields at any alignment.
typedef uint16_t __attribute__((may_alias, aligned(1))) unaligned_u16;
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;

uint16_t read_u16(const uint8_t *p) { return *reinterpret_cast<const unaligned_u16 *>(p); }
uint32_t read_u32(const uint8_t *p) { return *reinterpret_cast<const unaligned_u32 *>(p); }

// EFI_LOAD_OPTION (UEFI 2.10 section 3.1.3): Attributes u32, FilePathListLength u16, then the
// Description. LOAD_OPTION_ACTIVE, FORCE_RECONNECT, HIDDEN and the CATEGORY field are all it may
// carry.
constexpr size_t kDescriptionOffset = 6;
constexpr uint32_t kLoadOptionAttributes = 0x00001F09;
constexpr size_t kNodeHeaderSize = 4;
constexpr uint8_t kEndNodeType = 0x7F;
constexpr uint8_t kEndEntireSubtype = 0xFF;

bool is_high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The offset just past the FilePathList of a well-formed EFI_LOAD_OPTION, or 0 for anything else.
size_t load_option_data_offset(const uint8_t *p, uint32_t size) {
  if (p == nullptr || size < kDescriptionOffset) return 0;
  if (read_u32(p) & ~kLoadOptionAttributes) return 0;
  const uint16_t path_length = read_u16(p + 4);

  size_t offset = kDescriptionOffset;
  for (;;) {
    if (size - offset < sizeof(uint16_t)) return 0;
    const uint16_t unit = read_u16(p + offset);
    offset += sizeof(uint16_t);
    if (unit == 0) break;
  }

  const size_t path_start = offset;
  for (;;) {
    if (size - offset < kNodeHeaderSize) return 0;
    const uint8_t type = p[offset];
    const uint8_t subtype = p[offset + 1];
    const uint16_t node_length = read_u16(p + offset + 2);
    if (node_length < kNodeHeaderSize || node_length > size - offset) return 0;
    offset += node_length;
    if ((type & 0x7F) == kEndNodeType && subtype == kEndEntireSubtype) break;
  }
  return offset - path_start == path_length ? offset : 0;
}

// The UTF-8 length of the command line the options make, as the formatter will write it: up to a
// zero unit or line feed, a dangling high surrogate at the very end dropped, and over kCmdlineMax
// bytes cut back to the last blank outside double quotes.
uint32_t cmdline_length(const uint8_t *options, uint32_t size) {
  if (options == nullptr) return 0;
  const uint32_t units = size / 2;
  uint32_t count = 0;
  uint32_t safe = 0;
  bool in_quote = false;
  for (uint32_t i = 0; i < units; ++i) {
    const uint16_t c = read_u16(options + 2 * i);
    if (c < 0x80) {
      if (c == 0 || c == '\n') break;
      if (c == '"') in_quote = !in_quote;
      else if (!in_quote && (early::char_class_table.bits[c] & early::kCharSpace)) safe = count;
      count += 1;
    } else {
      count += c < 0x800 ? 2 : 3;
      if (is_high_surrogate(c)) {
        if (i + 1 == units) {
          count -= 3;
          break;
        }
        if (is_low_surrogate(read_u16(options + 2 * (i + 1)))) {
          count += 1;
          ++i;
        }
      }
    }
    if (count > kCmdlineMax) {
      efi_log_printf(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(safe));
      return safe;
    }
  }
  return count;
}

}  // namespace

bool load_option_descriptor_warned;
bool load_option_workaround_warned;

void efi_loaded_image_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const void **options, uint32_t *size) {
  *options = efi_field(image, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptions);
  *size = efi_field(image, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptionsSize);
}

void efi_unwrap_load_option(const void **options, uint32_t *size) {
  const uint8_t *p = static_cast<const uint8_t *>(*options);
  const size_t data = load_option_data_offset(p, *size);
  if (data == 0) return;

  if (!load_option_descriptor_warned) {
    load_option_descriptor_warned = true;
    efi_log_printf(STUB_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!load_option_workaround_warned) {
    load_option_workaround_warned = true;
    efi_log_printf(STUB_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *size -= static_cast<uint32_t>(data);
  *options = *size != 0 ? p + data : nullptr;
}

char *efi_load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  const void *options;
  uint32_t size;
  efi_loaded_image_options(image, &options, &size);
  // The raw bytes, before any unwrapping; a failed measurement does not stop the boot. No pointer,
  // nothing to measure, whatever the size claims.
  if (size != 0 && options != nullptr)
    efi_measure_event_data(reinterpret_cast<uintptr_t>(options), size, kMeasureLoadOptions);
  efi_unwrap_load_option(&options, &size);

  const uint32_t length = cmdline_length(static_cast<const uint8_t *>(options), size);
  char *cmdline = nullptr;
  const EFI_STATUS status =
      efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, length + 1, reinterpret_cast<void **>(&cmdline));
  if (EFI_ERROR(status)) return nullptr;
  early::stub_snprintf(cmdline, length + 1, "%.*ls", static_cast<int>(length), options);
  return cmdline;
}

}  // namespace efi_stub
