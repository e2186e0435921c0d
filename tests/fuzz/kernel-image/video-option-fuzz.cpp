// Arbitrary text as the value of "video=efifb:": the parser reads only inside the NUL-terminated
// text (which sits in a buffer of exactly its size), leaves it unchanged, and ends with the record
// that a plain model of the grammar gives. The same text also goes through the stub's option
// parser, as "video=efifb:" followed by the bytes.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "efi-entry/globals.h"
#include "efi-entry/graphics/video-option.h"
#include "efi-entry/options/options.h"
#include "efi-entry/print/print.h"
#include "fake/firmware/fake-firmware.h"

namespace {

using efi_stub::video_wish;

bool digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of the base from s[at], wrapping in 64 bits; at moves past them.
uint64_t digits(const std::string &s, size_t &at, int base) {
  uint64_t v = 0;
  for (; at < s.size() && digit_value(s[at]) < base; ++at) v = v * static_cast<uint64_t>(base) + digit_value(s[at]);
  return v;
}

// A C-notation number: 0x and a hexadecimal digit, else a leading 0 for octal, else decimal.
uint64_t c_number(const std::string &s, size_t &at) {
  if (s.size() >= at + 3 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X') && digit_value(s[at + 2]) < 16) {
    at += 2;
    return digits(s, at, 16);
  }
  return digits(s, at, at < s.size() && s[at] == '0' ? 8 : 10);
}

void model_item(const std::string &item, video_wish &w) {
  if (item.rfind("mode=", 0) == 0) {
    size_t at = 5;
    const uint64_t n = c_number(item, at);
    if (at == item.size()) w.kind = efi_stub::kVideoModeNumber, w.width = static_cast<uint32_t>(n);
    return;
  }
  if (item == "auto") w.kind = efi_stub::kVideoAuto;
  if (item == "list") w.kind = efi_stub::kVideoList;
  size_t at = 0;
  const uint64_t width = digits(item, at, 10);
  if (at + 1 >= item.size() || item[at] != 'x' || !digit(item[at + 1])) return;
  ++at;
  const uint64_t height = digits(item, at, 10);
  int32_t format = efi_stub::kVideoAnyFormat;
  uint64_t depth = 0;
  if (at < item.size()) {
    const std::string rest = item.substr(at);
    if (rest == "-rgb") {
      format = 0;
    } else if (rest == "-bgr") {
      format = 1;
    } else if (rest.size() > 1 && rest[0] == '-' && digit(rest[1])) {
      size_t d = at + 1;
      depth = digits(item, d, 10);
      if (d != item.size()) return;
    } else {
      return;
    }
  }
  w = {efi_stub::kVideoResolution, static_cast<uint32_t>(width), static_cast<uint32_t>(height), format,
       static_cast<uint8_t>(depth)};
}

video_wish model(const std::string &text) {
  video_wish w = {};
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) model_item(text.substr(start, comma - start), w);
    start = comma + 1;
  }
  return w;
}

bool same(const video_wish &a, const video_wish &b) {
  return a.kind == b.kind && a.width == b.width && a.height == b.height && a.format == b.format && a.depth == b.depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string visible = text.substr(0, text.find('\0'));  // what the parser can see

  auto buffer = std::make_unique<char[]>(visible.size() + 1);
  std::copy(visible.begin(), visible.end(), buffer.get());
  buffer[visible.size()] = 0;
  efi_stub::video_option = {};
  efi_stub::efi_parse_video_option(buffer.get());
  if (std::string(buffer.get()) != visible) __builtin_trap();
  if (!same(efi_stub::video_option, model(visible))) __builtin_trap();

  // Through the option parser: the word ends at a blank (quotes aside), so only memory safety and
  // a record of the known kinds are checked.
  fake::Firmware fw;
  efi_stub::stub_system_table = &fw.system_table;
  efi_stub::video_option = {};
  const std::string line = "video=efifb:" + visible;
  if (efi_stub::efi_parse_stub_options(line.c_str()) != EFI_SUCCESS) __builtin_trap();
  if (efi_stub::video_option.kind > efi_stub::kVideoList) __builtin_trap();
  efi_stub::stub_system_table = nullptr;
  efi_stub::stub_log_level = efi_stub::kLogLevelDefault;
  return 0;
}
