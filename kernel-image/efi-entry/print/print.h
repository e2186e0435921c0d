// What the EFI entry stub shows: UTF-16 text on the firmware's ConOut, 8-bit (UTF-8) text converted
// to it, and leveled messages. The formatter under them, stub_vsnprintf, is the kernel image's one
// formatter (early-boot/console/formatter.h).
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

// A message's level travels in its format: the byte 0x01 and a digit '0' to '7'. 0x01 'c' marks a
// continuation, which has no level. The marker is never printed; the word of the level ("ERROR: ",
// ...) is part of each message's own text:
//   efi_log_printf(STUB_ERR "ERROR: Failed to parse options\n");
#define STUB_LOG_MARKER "\001"
#define STUB_ERR STUB_LOG_MARKER "3"
#define STUB_WARN STUB_LOG_MARKER "4"
#define STUB_INFO STUB_LOG_MARKER "6"
#define STUB_DEBUG STUB_LOG_MARKER "7"
#define STUB_CONT STUB_LOG_MARKER "c"

namespace efi_stub STUB_HIDDEN {

// A message is shown only when its level is below this. Initialised data, 7, so that errors,
// warnings and information show and debug messages do not: the hand-over entries clear the
// zero-initialised data, and a level of 0 there would hide every message. The option parser sets 4
// for "quiet" and 10 for "efi=debug".
extern int32_t stub_log_level;

inline constexpr int32_t kLogLevelDefault = 7;
inline constexpr int32_t kLogLevelQuiet = 4;
inline constexpr int32_t kLogLevelDebug = 10;

// One UTF-16 string to ConOut of the system table that efi_stub_entry stored. The console's status
// is not looked at: a failing console loses the text.
void efi_con_out_string(const CHAR16 *text);

// 8-bit text, read as UTF-8, to the console in chunks of at most 127 UTF-16 units, with CR before
// every LF. Bytes that start no well-formed shortest-form sequence show as the Latin-1 character
// of the same value. An empty string makes no firmware call.
void efi_console_puts(const char *text);

// Prints the message when its level is below stub_log_level (a format without a marker always),
// a leveled one after "EFI stub: ". At most 255 bytes are shown; a longer message is followed by
// "[Message truncated]\n". Returns 0 when the level dropped the message, -1 when it was cut, else
// the printed length.
int efi_log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace efi_stub
