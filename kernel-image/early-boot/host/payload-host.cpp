/*
 * Holds the payload description and banner text that tests set and the code under test reads.
 */
#include <string.h>

#include "early-boot/host/host-seams.h"
#include "early-boot/placement/version-banner.h"

namespace early {
namespace {

kernel_payload_info host_payload;

constexpr char kDefaultBanner[] = "kimage host build";
char host_banner[kVersionBannerSpace] = "kimage host build";

}  // namespace

kernel_payload_info current_kernel_payload() { return host_payload; }

void host::set_kernel_payload(const kernel_payload_info &payload) { host_payload = payload; }

// The length includes the NUL: 18 for the default text.
banner_bytes current_version_banner() { return {host_banner, strlen(host_banner) + 1}; }

void host::set_version_banner(const char *text) {
  if (text == nullptr) text = kDefaultBanner;
  // strncpy adds no NUL when the text fills the space, so the last byte is set separately.
  strncpy(host_banner, text, sizeof(host_banner) - 1);
  host_banner[sizeof(host_banner) - 1] = 0;
}

}  // namespace early
