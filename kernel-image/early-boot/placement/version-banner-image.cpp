/*
 * Returns a view of the banner, not a copy, sized by a bounded scan.
 */
#include "early-boot/placement/version-banner.h"

#include "early-boot/text/string-routines.h"

namespace early {

banner_bytes current_version_banner() {
  const size_t text = strnlen(version_banner, kVersionBannerSpace);
  // A 3-character text gives 4; no NUL gives 256.
  return {version_banner, text < kVersionBannerSpace ? text + 1 : kVersionBannerSpace};
}

}  // namespace early
