/*
 * Prints a last message through console_write_string and stops the processor; the formatted
 * variant builds its text first and then takes the same path.
 */
#include "early-boot/console/fatal.h"

#include <stdarg.h>

#include "early-boot/console/console.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/console/formatter.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

char fatal_text[1024];

}  // namespace

void print_warning(const char *message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void fatal_error(const char *message) {
  print_warning(message);
  console_write_string(" -- System halted");
  cpu_halt_forever();
}

void fatal_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  stub_vsnprintf(fatal_text, sizeof(fatal_text), format, args);
  va_end(args);
  const size_t len = strlen(fatal_text);
  // print_warning adds its own newlines after the text, so one from the format is dropped. The
  // length test keeps an empty message from indexing before the buffer.
  if (len > 0 && fatal_text[len - 1] == '\n') fatal_text[len - 1] = 0;
  fatal_error(fatal_text);
}

}  // namespace early
