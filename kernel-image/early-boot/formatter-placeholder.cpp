// Placeholder, not yet built: the formatter of the EFI entry stub. Until it exists the text is
// copied as it stands, "%%" as "%"; every caller in this image passes fixed text.
#include "early-boot/formatter.h"

namespace early {

int stub_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  size_t len = 0;
  for (const char *p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') ++p;
    if (len + 1 < size) buffer[len] = *p;
    ++len;
  }
  if (size) buffer[len < size ? len : size - 1] = 0;
  return static_cast<int>(len);
}

}  // namespace early
