/*
 * Turns the text of a video option into the one global wish that the graphics set-up reads later.
 * The text is cut at commas, and each item is offered to the parsers in turn until one accepts it.
 * A parser checks that it used up the whole item before it writes to the wish, so a refused item
 * leaves earlier values alone.
 */
#include "efi-entry/graphics/video-option.h"

#include "efi/devices/graphics.h"

#include "early-boot/text/number-parse.h"
#include "early-boot/text/string-routines.h"

namespace efi_stub {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "mode=N": the number in C notation, no digits meaning 0.
bool parse_mode_number(const char *item, const char *end, video_wish &wish) {
  if (!efi_opt_has_prefix(item, "mode=")) return false;
  char *after;
  const uint64_t number = early::string_to_u64(item + 5, &after, 0);
  // Trailing characters refuse the item: in "mode=3x" the number stops at the x, short of end.
  if (after != end) return false;
  wish.kind = kVideoModeNumber;
  wish.width = static_cast<uint32_t>(number);
  return true;
}

// "WxH" with an optional "-rgb", "-bgr" or "-D"; the character after the 'x' must be a digit.
bool parse_resolution(const char *item, const char *end, video_wish &wish) {
  char *after;
  const uint64_t width = early::string_to_u64(item, &after, 10);
  if (*after != 'x' || !is_digit(after[1])) return false;
  const uint64_t height = early::string_to_u64(after + 1, &after, 10);

  int32_t format = kVideoAnyFormat;
  uint64_t depth = 0;
  const char *rest = after;
  if (*rest == '-') {
    ++rest;
    if (efi_opt_has_prefix(rest, "rgb")) {
      format = PixelRedGreenBlueReserved8BitPerColor;
      rest += 3;
    } else if (efi_opt_has_prefix(rest, "bgr")) {
      format = PixelBlueGreenRedReserved8BitPerColor;
      rest += 3;
    } else if (is_digit(*rest)) {
      // In "1024x768-32" this reads 32 and moves rest to the item's end, as the check below
      // requires.
      depth = early::string_to_u64(rest, &after, 10);
      rest = after;
    } else {
      return false;
    }
  }
  if (rest != end) return false;

  wish.kind = kVideoResolution;
  wish.width = static_cast<uint32_t>(width);
  wish.height = static_cast<uint32_t>(height);
  // Format and depth are written even when this item left them out, so those of an earlier
  // resolution do not linger.
  wish.format = format;
  wish.depth = static_cast<uint8_t>(depth);
  return true;
}

bool parse_word(const char *item, const char *end, const char *word, uint32_t kind, video_wish &wish) {
  // The length check refuses longer words such as "automatic", which also begin with "auto".
  if (!efi_opt_has_prefix(item, word) || item + early::strlen(word) != end) return false;
  wish.kind = kind;
  return true;
}

}  // namespace

video_wish video_option;

bool efi_opt_has_prefix(const char *text, const char *prefix) {
  return early::strncmp(text, prefix, early::strlen(prefix)) == 0;
}

void efi_parse_video_option(char *text) {
  for (const char *item = text; *item;) {
    const char *end = early::strchr(item, ',');
    if (end == nullptr) end = item + early::strlen(item);
    if (end != item) {
      parse_mode_number(item, end, video_option) || parse_resolution(item, end, video_option) ||
          parse_word(item, end, "auto", kVideoAuto, video_option) ||
          parse_word(item, end, "list", kVideoList, video_option);
    }
    // Steps over the comma, or stays on the terminating zero, which ends the loop.
    item = *end ? end + 1 : end;
  }
}

}  // namespace efi_stub
