// The frame-buffer wish of the option "video=efifb:...": which mode the graphics set-up should
// switch the Graphics Output Protocol to before it describes the frame buffer to the kernel.
#pragma once

#include "efi-entry/visibility.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

enum video_wish_kind : uint32_t {
  kVideoNoWish = 0,
  kVideoModeNumber = 1,  // "mode=N"
  kVideoResolution = 2,  // "WxH", "WxH-rgb", "WxH-bgr", "WxH-D"
  kVideoAuto = 3,        // "auto": the largest usable mode
  kVideoList = 4,        // "list": list the modes and wait for a key
};

inline constexpr int32_t kVideoAnyFormat = -1;

struct video_wish {
  uint32_t kind;
  uint32_t width;   // kVideoResolution: the wanted width; kVideoModeNumber: the wanted mode number
  uint32_t height;  // kVideoResolution
  int32_t format;   // kVideoResolution: kVideoAnyFormat, or the GOP pixel format 0 (RGB) or 1 (BGR)
  uint8_t depth;    // kVideoResolution: wanted bits per pixel, 0 for any
};

// The wish as parsed so far; zero-initialised data, so there is none until an option names one.
extern video_wish video_option;

// Whether text begins with the whole of prefix.
bool efi_opt_has_prefix(const char *text, const char *prefix);

// Parses the text after "efifb:" of one "video" option: a ','-separated list of items, each
// "mode=N" (N decimal, 0x-hexadecimal or 0-octal), "WxH" optionally followed by "-rgb", "-bgr" or
// "-D" (decimal bits per pixel), "auto" or "list". An item sets only what it names and overrides
// earlier items and options; an item that is not exactly one of these forms changes nothing.
// The text is not modified.
void efi_parse_video_option(char *text);

}  // namespace efi_stub
