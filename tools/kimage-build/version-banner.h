// The image's build identification text, which the early-boot code hashes first when it draws a
// random value: the kernel version, a digest of the compressed payload and the build time, so that
// two builds (another kernel, another build) never start that hash alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kimage_build {

// "kimage <kernel version> (payload fnv1a64:<16 hex digits>, <unpacked> bytes unpacked) built
// <YYYY-MM-DD HH:MM:SS> UTC", the digest taken over the compressed payload.
std::string compose_version_banner(const std::string &kernel_version, std::span<const uint8_t> payload,
                                   uint32_t unpacked_size, int64_t build_time);

// SOURCE_DATE_EPOCH when it holds a decimal number of seconds (reproducible builds), else now.
int64_t build_time_now();

}  // namespace kimage_build
