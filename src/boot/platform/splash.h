// The boot picture and the console mode. An image may carry an uncompressed BMP bitmap in its
// ".splash" section; it is drawn centred through the Graphics Output Protocol over a solid
// background. The legacy console-control protocol, where the firmware has it, is switched to
// graphics before the picture appears and back to text when the kernel image returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/image/pe.h"
#include "efi/efi.h"
#include "efi/protocols.h"

namespace stub {

// The largest pixel array a bitmap may hold (rows with their padding).
inline constexpr uint64_t kSplashMaxPixelData = 0x4000000;

// Draws the ".splash" section of the loaded image (its memory-size bytes at the image base plus
// its memory offset) when it is present. Never reports and never stops the boot.
void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections);

// Draws the bitmap of size bytes at content, centred, over a background filled across the whole
// screen. EFI_INVALID_PARAMETER for a bitmap that breaks the format's rules (a width or height of
// 0 included), EFI_OUT_OF_RESOURCES when the pool has no room for the block-transfer buffer, else
// the first failing firmware call's status. Prints nothing. content must not be NULL.
EFI_STATUS graphics_splash(const uint8_t *content, size_t size);

// Switches the console-control protocol to graphics or to text, waiting first so that pending
// messages can still be read, and hides the text cursor after the switch. Success without any
// change when the firmware has no console-control protocol or already is in the wanted mode.
EFI_STATUS console_set_graphics_mode(bool graphics);

}  // namespace stub
