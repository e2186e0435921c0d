#include "early-boot/text/cmdline-lookup.h"

#include "early-boot/shared-boot-params.h"

namespace early {
namespace {

constexpr uint64_t kWindowSize = 0x10000;

bool is_blank(uint8_t c) { return c <= ' '; }

// The bytes a lookup may read: from the address up to 64 KiB past its 16-byte-aligned start.
struct cmdline_window {
  const uint8_t *next;
  const uint8_t *end;

  explicit cmdline_window(uint64_t address)
      : next(reinterpret_cast<const uint8_t *>(address)),
        end(reinterpret_cast<const uint8_t *>((address & ~uint64_t{15}) + kWindowSize)) {}
  bool at_end() const { return next == end; }
  // False at the window's end or at the NUL.
  bool read(uint8_t &c) {
    if (next == end || *next == 0) return false;
    c = *next++;
    return true;
  }
};

}  // namespace

uint64_t get_cmdline_address() {
  return shared_boot_params ? boot_protocol::cmd_line_address(*shared_boot_params) : 0;
}

int find_cmdline_value_at(uint64_t address, const char *option, char *buffer, int size) {
  if (address == 0) return -1;
  enum { kWordStart, kCompare, kSkip, kCopy } state = kWordStart;
  const char *opt = option;
  int len = -1;
  char *out = buffer;
  cmdline_window window(address);
  for (uint8_t c; window.read(c);) {
    switch (state) {
      case kWordStart:
        if (is_blank(c)) break;
        state = kCompare;
        opt = option;
        [[fallthrough]];
      case kCompare:
        if (c == '=' && *opt == 0) {
          len = 0;
          out = buffer;
          state = kCopy;
        } else if (is_blank(c)) {
          state = kWordStart;
        } else if (*opt == 0 || c != static_cast<uint8_t>(*opt)) {
          state = kSkip;
        } else {
          ++opt;
        }
        break;
      case kSkip:
        if (is_blank(c)) state = kWordStart;
        break;
      case kCopy:
        if (is_blank(c)) {
          state = kWordStart;
        } else {
          if (len < size - 1) *out++ = static_cast<char>(c);
          ++len;
        }
        break;
    }
  }
  // A negative size names no buffer, like 0.
  if (size > 0) *out = 0;
  return len;
}

int find_cmdline_flag_at(uint64_t address, const char *option) {
  if (address == 0) return -1;
  enum { kWordStart, kCompare, kSkip } state = kWordStart;
  const char *opt = option;
  int position = 0;
  int word_start = 0;
  cmdline_window window(address);
  for (;;) {
    uint8_t c = 0;
    const bool more = window.read(c);
    // A text that runs to the window's end holds no word the lookup can trust to be whole.
    if (!more && window.at_end()) return 0;
    if (more) ++position;
    switch (state) {
      case kWordStart:
        if (!more) return 0;
        if (is_blank(c)) break;
        word_start = position;
        opt = option;
        state = kCompare;
        [[fallthrough]];
      case kCompare:
        if (*opt == 0) {
          if (!more || is_blank(c)) return word_start;
          state = kSkip;
        } else if (!more) {
          return 0;
        } else if (is_blank(c)) {
          // A word that stops short of the option ends here; the next word is compared afresh.
          state = kWordStart;
        } else if (c != static_cast<uint8_t>(*opt)) {
          state = kSkip;
        } else {
          ++opt;
        }
        break;
      case kSkip:
        if (!more) return 0;
        if (is_blank(c)) state = kWordStart;
        break;
    }
  }
}

int find_cmdline_value(const char *option, char *buffer, int size) {
  return find_cmdline_value_at(get_cmdline_address(), option, buffer, size);
}

int find_cmdline_flag(const char *option) { return find_cmdline_flag_at(get_cmdline_address(), option); }

}  // namespace early
