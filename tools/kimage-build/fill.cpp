/*
 * Completes a flat kernel image by writing in the values that are known only after the link.
 * fill_image works on its own copy: it lays the header over the front, then stores the sizes, the
 * version string and the identification text through put, which accepts only places that are still
 * zero. Any failure returns an error and drops the copy, so a caller does not get a half-filled
 * image. The identification text comes last because it is composed from the payload bytes in the
 * image.
 */
#include "fill.h"

#include <algorithm>
#include <cstring>

#include "boot-protocol/compat.h"
#include "io/byte-io.h"
#include "io/hex.h"
#include "version-banner.h"

namespace kimage_build {
namespace {

using uki::Error;
using uki::hex;

// Writes value at offset, where the link must have left zero bytes: a place that holds anything
// else is not the place this tool thinks it is.
template <typename T>
uki::Status put(std::vector<uint8_t> &image, uint64_t offset, const T &value, const char *what) {
  // Comes before the scan, whose iterators would otherwise run past the end of the vector.
  if (!uki::range_fits(offset, sizeof(T), image.size())) return Error{std::string(what) + " lies outside the image"};
  if (!std::all_of(image.begin() + offset, image.begin() + offset + sizeof(T), [](uint8_t b) { return b == 0; }))
    return Error{std::string(what) + " at " + hex(offset) + " is not the zero the link leaves there"};
  uki::store(std::span<uint8_t>(image), offset, value);
  return {};
}

}  // namespace

uki::Result<std::vector<uint8_t>> fill_image(std::span<const uint8_t> flat, const ImageSymbols &symbols,
                                             const BuildFields &fields, const payload::PayloadInfo &info,
                                             const std::string &kernel_version, int64_t build_time) {
  // The symbols are used as offsets into this file, so a different length means that the two do
  // not belong together.
  if (flat.size() != symbols.data_end)
    return Error{"the flat image is " + hex(flat.size()) + " bytes, but the link ends its file part at " + hex(symbols.data_end)};
  if (flat.size() < kimage::kProtectedModeOffset) return Error{"the flat image is shorter than its headers"};
  std::vector<uint8_t> image(flat.begin(), flat.end());

  kimage::image_header header = header_with(fields);
  // Replaces the bytes at the front without put's zero test, so this is the one write that may
  // cover nonzero data. The later writes see the header already in place.
  std::memcpy(image.data(), &header, sizeof(header));

  constexpr uint64_t kCompatEntryField = kimage::kCompatOffset + offsetof(boot_protocol::compat_entry, entry);
  if (auto s = put(image, kCompatEntryField, fields.compat_entry, "the .compat entry"); !s) return s.error();
  // The symbol gives the slot's offset and info gives the number stored there; the slot's width is
  // that of the info member.
  if (auto s = put(image, symbols.payload_size, info.payload_size, "payload_size"); !s) return s.error();
  if (auto s = put(image, symbols.unpacked_size, info.unpacked_size, "unpacked_size"); !s) return s.error();
  if (auto s = put(image, symbols.kernel_memory_size, info.kernel_memory_size, "kernel_memory_size"); !s) return s.error();
  if (auto s = put(image, symbols.kernel_text_bytes, info.kernel_text_bytes, "kernel_text_bytes"); !s) return s.error();

  // The strict limit leaves at least one byte unwritten between the text and the protected-mode
  // part. An embedded NUL would end the string early for a reader.
  if (kernel_version.empty() || kernel_version.find('\0') != std::string::npos ||
      kernel_version.size() >= kimage::kProtectedModeOffset - kimage::kKernelVersionOffset)
    return Error{"the kernel version banner must be 1 to " +
                 std::to_string(kimage::kProtectedModeOffset - kimage::kKernelVersionOffset - 1) + " bytes without NUL"};
  for (size_t i = 0; i < kernel_version.size(); ++i)
    if (auto s = put(image, kimage::kKernelVersionOffset + i, kernel_version[i], "the kernel version banner"); !s)
      return s.error();

  // Both order tests guard unsigned subtractions, and the range test is needed because subspan
  // does not check its bounds.
  if (symbols.version_banner_end < symbols.version_banner || symbols.payload_end < symbols.payload ||
      !uki::range_fits(symbols.payload, symbols.payload_end - symbols.payload, image.size()))
    return Error{"the link's version_banner or kernel_payload symbols are out of order"};
  const std::string banner = compose_version_banner(
      kernel_version, std::span<const uint8_t>(image).subspan(symbols.payload, symbols.payload_end - symbols.payload),
      info.unpacked_size, build_time);
  // Equality is refused as well, which keeps one byte after the text: 256 reserved bytes take at
  // most 255.
  if (banner.size() >= symbols.version_banner_end - symbols.version_banner)
    return Error{"the build identification text (" + std::to_string(banner.size()) + " bytes) does not fit the " +
                 std::to_string(symbols.version_banner_end - symbols.version_banner) + " bytes reserved at version_banner"};
  // Goes byte by byte, so only the bytes the text covers need to be zero.
  for (size_t i = 0; i < banner.size(); ++i)
    if (auto s = put(image, symbols.version_banner + i, banner[i], "the build identification text"); !s) return s.error();
  return image;
}

}  // namespace kimage_build
