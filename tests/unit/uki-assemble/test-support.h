// Helpers shared by the uki-assemble tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "assemble.h"
#include "image/payload.h"
#include "stub-builder.h"
#include "image/stub-image.h"

namespace uki_test {

// The i >> 8 term changes the pattern from one 256-byte block to the next; i * 13 alone would
// repeat in each block, and a block copied to the wrong place could go unnoticed.
inline uki::Payload payload(std::string name, size_t size, uint8_t seed = 0x5A) {
  uki::Payload p{std::move(name), std::vector<uint8_t>(size)};
  for (size_t i = 0; i < size; i++) p.data[i] = static_cast<uint8_t>(seed ^ (i * 13 + (i >> 8)));
  return p;
}

// The index serves as seed, so payloads of equal size still differ in content.
inline std::vector<uki::Payload> payloads_named(const std::vector<std::string> &names, size_t size = 16) {
  std::vector<uki::Payload> out;
  for (size_t i = 0; i < names.size(); i++) out.push_back(payload(names[i], size, static_cast<uint8_t>(i)));
  return out;
}

// A refusal by parse_stub comes back as this function's own error, so a test sees failures of both
// stages in one result.
inline uki::Result<std::vector<uint8_t>> assemble(const std::vector<uint8_t> &stub,
                                                  const std::vector<uki::Payload> &payloads,
                                                  uki::ImageKind kind = uki::ImageKind::kUnified) {
  uki::Result<uki::StubImage> image = uki::parse_stub(stub);
  if (!image) return image.error();
  return uki::assemble_image(*image, payloads, kind);
}

// Written apart from the tool's: sum everything in 64 bits, fold once at the end.
inline uint32_t reference_checksum(std::vector<uint8_t> image) {
  // The checksum is taken with its own field as zero; image is a by-value copy, so the caller's
  // bytes stay unchanged.
  size_t field = header_offsets(image).optional + offsetof(pe::OptionalHeader64, CheckSum);
  std::memset(image.data() + field, 0, 4);
  uint64_t sum = 0;
  // A last odd byte counts as a word with a zero high byte.
  for (size_t i = 0; i < image.size(); i += 2) sum += image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + image.size());
}

// Covers begin up to but not including end; an empty range counts as zero.
inline bool all_zero(const std::vector<uint8_t> &bytes, size_t begin, size_t end) {
  for (size_t i = begin; i < end; i++)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace uki_test
