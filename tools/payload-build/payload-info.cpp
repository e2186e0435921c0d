/*
 * Writes the payload sizes as name=value text and reads them back, both driven by the table
 * kFields, so a size added there is written, accepted and required without further changes.
 * Parsing takes the lines in any order, stores each value through the member pointer of its table
 * entry and finally checks that no entry was left out.
 */
#include "payload-info.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace payload {
namespace {

using uki::Error;

// Exactly one of the two member pointers is set, and which one it is tells the code below how wide
// the size is.
struct Field {
  const char *name;
  uint64_t PayloadInfo::*wide;
  uint32_t PayloadInfo::*narrow;
};

constexpr Field kFields[] = {
    {"payload_size", nullptr, &PayloadInfo::payload_size},
    {"unpacked_size", nullptr, &PayloadInfo::unpacked_size},
    {"kernel_memory_size", &PayloadInfo::kernel_memory_size, nullptr},
    {"kernel_text_bytes", &PayloadInfo::kernel_text_bytes, nullptr},
    {"init_size", &PayloadInfo::init_size, nullptr},
};

}  // namespace

std::string format_payload_info(const PayloadInfo &info) {
  std::string text = "# kernel payload sizes, written by payload-build\n";
  for (const Field &field : kFields) {
    uint64_t value = field.wide ? info.*field.wide : info.*field.narrow;
    char line[96];
    std::snprintf(line, sizeof(line), "%s=%" PRIu64 "\n", field.name, value);
    text += line;
  }
  return text;
}

uki::Result<PayloadInfo> parse_payload_info(const std::string &text) {
  PayloadInfo info;
  bool seen[std::size(kFields)] = {};
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string where = "payload info line " + std::to_string(number);
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) return Error{where + ": expected name=value"};
    std::string name = line.substr(0, equals), value_text = line.substr(equals + 1);
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: 0x200000 and 2097152 give the same value.
    uint64_t value = std::strtoull(value_text.c_str(), &end, 0);
    // strtoull turns "-1" into a huge value without an error, and it reports overflow through
    // errno, which is why errno is cleared first.
    if (value_text.empty() || value_text[0] == '-' || *end != '\0' || errno == ERANGE)
      return Error{where + ": '" + value_text + "' is not a number"};
    size_t i = 0;
    while (i < std::size(kFields) && name != kFields[i].name) ++i;
    if (i == std::size(kFields)) return Error{where + ": unknown size '" + name + "'"};
    if (seen[i]) return Error{where + ": '" + name + "' given twice"};
    seen[i] = true;
    if (kFields[i].wide) {
      info.*kFields[i].wide = value;
    } else {
      // Without this test 4294967296 would be cut to 0 by the cast.
      if (value > UINT32_MAX) return Error{where + ": '" + name + "' does not fit in 32 bits"};
      info.*kFields[i].narrow = static_cast<uint32_t>(value);
    }
  }
  // The struct's defaults are 0, so a missing line would otherwise pass as a size of 0.
  for (size_t i = 0; i < std::size(kFields); ++i)
    if (!seen[i]) return Error{std::string("payload info lacks '") + kFields[i].name + "'"};
  if (info.unpacked_size == 0) return Error{"payload info gives an unpacked_size of 0"};
  return info;
}

}  // namespace payload
