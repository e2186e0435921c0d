/*
 * Composes the one-line identification text from the version, a digest of the payload and a build
 * time, and picks that time from the environment or the clock. Equal inputs give equal text.
 */
#include "version-banner.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kimage_build {

std::string compose_version_banner(const std::string &kernel_version, std::span<const uint8_t> payload,
                                   uint32_t unpacked_size, int64_t build_time) {
  // FNV-1a, 64 bits: enough to tell payloads apart, which is all the text is for.
  uint64_t digest = 0xCBF29CE484222325;
  // The exclusive-or comes before the multiplication, which wraps modulo 2^64.
  for (uint8_t byte : payload) digest = (digest ^ byte) * 0x100000001B3;
  char digest_text[17];
  std::snprintf(digest_text, sizeof(digest_text), "%016llx", static_cast<unsigned long long>(digest));

  const std::time_t when = static_cast<std::time_t>(build_time);
  std::tm utc{};
  // UTC keeps the text independent of the build machine's time zone; 86400 gives 1970-01-02
  // 00:00:00.
  gmtime_r(&when, &utc);
  char time_text[32];
  std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &utc);

  return "kimage " + kernel_version + " (payload fnv1a64:" + digest_text + ", " + std::to_string(unpacked_size) +
         " bytes unpacked) built " + time_text + " UTC";
}

int64_t build_time_now() {
  if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    char *end;
    long long seconds = std::strtoll(epoch, &end, 10);
    // Trailing characters, as in "123x", or a negative number make it fall back to the clock.
    if (*end == 0 && seconds >= 0) return seconds;
  }
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace kimage_build
