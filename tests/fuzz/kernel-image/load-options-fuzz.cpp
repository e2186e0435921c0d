// Arbitrary bytes as the image's load options: EFI_LOAD_OPTION unwrapping keeps a range inside them
// or leaves them whole, and the command line made of them is NUL-terminated UTF-8 of at most 2047
// bytes, without a line feed, inside its pool block. The options sit in a buffer of exactly their
// size, so a read past them is an ASan report.
//
// Random bytes are seldom a well-formed EFI_LOAD_OPTION, so each input is also wrapped into one
// (a file node and an end node around the input's bytes, now and then with one field broken): an
// intact record must give the command line of its OptionalData alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi-entry/globals.h"
#include "efi-entry/options/load-options.h"
#include "efi-entry/print/print.h"
#include "fake/firmware/fake-firmware.h"

namespace {

// Well-formed UTF-8 (shortest forms of scalar values only), which is all the formatter writes.
bool is_utf8(const uint8_t *s, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint8_t b = s[i];
    size_t extra;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

struct wrapped_option {
  std::vector<uint8_t> record;
  size_t data_offset;  // where OptionalData begins
  bool intact;
};

// data[0] picks the damage (bits 0-1: none, an attribute outside the allowed ones, a path length
// one too long; bit 7: the end node's type with bit 7 set), data[1] the file node's payload size,
// data[2] its subtype; the rest is the node's payload and then OptionalData.
wrapped_option wrap(const uint8_t *data, size_t size) {
  const uint8_t selector = data[0];
  const size_t rest = size - 3;
  const size_t payload = data[1] % 40 < rest ? data[1] % 40 : rest;
  const uint16_t path_length = static_cast<uint16_t>(4 + payload + 4);
  const uint32_t attributes = (selector & 3) == 1 ? 0x3 : 0x1;
  const uint16_t stored_length = static_cast<uint16_t>(path_length + ((selector & 3) == 2 ? 1 : 0));
  std::vector<uint8_t> r = {static_cast<uint8_t>(attributes), 0, 0, 0, static_cast<uint8_t>(stored_length),
                            static_cast<uint8_t>(stored_length >> 8), 'B', 0, 0, 0};
  r.insert(r.end(), {0x04, data[2], static_cast<uint8_t>(4 + payload), 0});
  r.insert(r.end(), data + 3, data + 3 + payload);
  r.insert(r.end(), {static_cast<uint8_t>(selector & 0x80 ? 0xFF : 0x7F), 0xFF, 4, 0});
  const size_t data_offset = r.size();
  r.insert(r.end(), data + 3 + payload, data + size);
  return {r, data_offset, (selector & 3) == 0 || (selector & 3) == 3};
}

// The command line the options make, as a string; traps on every broken promise of the converter.
std::string checked_cmdline(fake::Firmware &fw, const std::vector<uint8_t> &options) {
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options.empty() ? nullptr : const_cast<uint8_t *>(options.data());
  image.LoadOptionsSize = static_cast<uint32_t>(options.size());
  char *cmdline = efi_stub::efi_load_options_to_cmdline(&image);
  if (cmdline == nullptr) __builtin_trap();
  const size_t length = strlen(cmdline);
  const fake::PoolBlock *block = fw.pool.block(cmdline);
  if (block == nullptr || length + 1 > block->size || length > efi_stub::kCmdlineMax) __builtin_trap();
  if (memchr(cmdline, '\n', length) != nullptr) __builtin_trap();
  if (!is_utf8(reinterpret_cast<const uint8_t *>(cmdline), length)) __builtin_trap();
  std::string text(cmdline);
  fw.pool.free(cmdline);
  return text;
}

bool unwraps(const std::vector<uint8_t> &options) {
  const void *p = options.data();
  uint32_t n = static_cast<uint32_t>(options.size());
  efi_stub::efi_unwrap_load_option(&p, &n);
  return p != options.data() || n != options.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  fake::Firmware fw;
  efi_stub::stub_system_table = &fw.system_table;
  efi_stub::load_option_descriptor_warned = efi_stub::load_option_workaround_warned = false;

  if (size >= 3) {
    const wrapped_option wrapped = wrap(data, size);
    const std::vector<uint8_t> optional(wrapped.record.begin() + wrapped.data_offset, wrapped.record.end());
    const void *p = wrapped.record.data();
    uint32_t n = static_cast<uint32_t>(wrapped.record.size());
    efi_stub::efi_unwrap_load_option(&p, &n);
    if (wrapped.intact) {
      if (n != optional.size()) __builtin_trap();
      if (p != (optional.empty() ? nullptr : wrapped.record.data() + wrapped.data_offset)) __builtin_trap();
      // The OptionalData may itself look like a record; then it would be unwrapped once more alone.
      if (!unwraps(optional) && checked_cmdline(fw, wrapped.record) != checked_cmdline(fw, optional))
        __builtin_trap();
    } else if (p != wrapped.record.data() || n != wrapped.record.size()) {
      __builtin_trap();
    }
  }

  const std::vector<uint8_t> options(data, data + size);
  const uint8_t *const start = options.empty() ? nullptr : options.data();
  const uint8_t *const end = start + size;

  const void *kept = start;
  uint32_t kept_size = static_cast<uint32_t>(size);
  efi_stub::efi_unwrap_load_option(&kept, &kept_size);
  const uint8_t *k = static_cast<const uint8_t *>(kept);
  const bool whole = k == start && kept_size == size;
  const bool empty_data = k == nullptr && kept_size == 0;
  const bool tail = k != nullptr && k > start && k + kept_size == end;
  if (!whole && !empty_data && !tail) __builtin_trap();

  checked_cmdline(fw, options);
  if (!fw.memory_problems().empty()) __builtin_trap();

  efi_stub::stub_system_table = nullptr;
  return 0;
}
