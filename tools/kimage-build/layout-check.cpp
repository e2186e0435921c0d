/*
 * Judges a finished image in two passes. The first copies the header out of the file and tests the
 * relations between its fields, the payload, the fixed records, the embedded values and the
 * identification text. The second builds the expected header from the computed fields and compares
 * it byte by byte, then ties two values to the link's symbols. A broken rule adds a message and
 * checking goes on where it can, so one run may report several problems.
 */
#include "layout-check.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstring>
#include <string_view>

#include "boot-protocol/kernel-payload.h"
#include "io/byte-io.h"
#include "io/hex.h"
#include "image/image-records.h"

namespace kimage_build {
namespace {

using kimage::image_header;
using uki::hex;

// Holds a view of the image and a reference to the header copy, so both must outlive it. The check
// methods share nothing but the growing problem list.
class Checker {
 public:
  Checker(std::span<const uint8_t> image, const image_header &h) : image_(image), h_(h) {}

  void require(bool ok, const std::string &message) {
    if (!ok) problems_.push_back(message);
  }
  // Moves the list out, so call it once, after the last check.
  std::vector<std::string> take() { return std::move(problems_); }

  const pe::SectionHeader &section(size_t i) const { return h_.sections[i]; }
  uint64_t text_start() const { return section(kimage::kTextSection).PointerToRawData; }
  uint64_t text_end() const { return text_start() + section(kimage::kTextSection).SizeOfRawData; }
  bool in_text(uint64_t offset, uint64_t length) const {
    // Written with subtractions so that a huge offset or length cannot wrap round and pass. With
    // .text from 0x1000 to 0x3000 and length 4, the last accepted offset is 0x2ffc.
    return offset >= text_start() && length <= text_end() - text_start() && offset - text_start() <= text_end() - text_start() - length;
  }

  void sections();
  void setup_header(const payload::PayloadInfo &info);
  void payload(const payload::PayloadInfo &info);
  void records();
  void build_values(const ImageSymbols &symbols, const payload::PayloadInfo &info);
  void identification(const ImageSymbols &symbols);

 private:
  std::span<const uint8_t> image_;
  const image_header &h_;
  std::vector<std::string> problems_;
};

void Checker::sections() {
  const pe::OptionalHeader64 &o = h_.optional;
  require(section(0).VirtualAddress == o.SizeOfHeaders, "the first section does not start where the headers end");
  for (size_t i = 0; i < kimage::kSectionCount; ++i) {
    const pe::SectionHeader &s = section(i);
    std::string name = "section " + std::to_string(i);
    // Symbol values are image offsets, and the later checks use them directly as indexes into the
    // file; that works only while the two offsets agree.
    require(s.VirtualAddress == s.PointerToRawData, name + ": its file offset is not its image offset");
    require(s.VirtualAddress % o.SectionAlignment == 0, name + ": not aligned to SectionAlignment");
    require(s.SizeOfRawData % o.FileAlignment == 0, name + ": file size not a multiple of FileAlignment");
    // Memory beyond the file bytes is the zero-filled part of a section, so the file size may be
    // smaller but not larger.
    require(s.SizeOfRawData <= s.VirtualSize, name + ": more file bytes than memory");
    require(uki::range_fits(s.PointerToRawData, s.SizeOfRawData, image_.size()), name + ": lies outside the file");
    // A section at 0x1000 with VirtualSize 0x2345 and alignment 0x1000 fills 0x3000 bytes, so the
    // next must start at 0x4000. The last section has no successor; SizeOfImage is tested against
    // its end below.
    if (i + 1 < kimage::kSectionCount)
      require(s.VirtualAddress + uki::align_up(s.VirtualSize, o.SectionAlignment) == section(i + 1).VirtualAddress,
              name + ": the next section does not follow it directly");
  }
  const pe::SectionHeader &text = section(kimage::kTextSection), &data = section(kimage::kDataSection);
  require(text.SizeOfRawData == text.VirtualSize, ".text: file and memory sizes differ");
  require(o.SizeOfImage == data.VirtualAddress + uki::align_up(data.VirtualSize, o.SectionAlignment),
          "SizeOfImage is not the end of the last section");
  // The sum is widened to 64 bits because two 32-bit fields could wrap round to a matching size.
  require(data.PointerToRawData + uint64_t{data.SizeOfRawData} == image_.size(), "the file does not end with .data's bytes");
  require(o.SizeOfCode == text.SizeOfRawData, "SizeOfCode is not the size of .text");
  require(o.SizeOfInitializedData == data.VirtualSize, "SizeOfInitializedData is not the size of .data");
  require(o.BaseOfCode == text.VirtualAddress, "BaseOfCode is not the start of .text");
  require(in_text(o.AddressOfEntryPoint, 1), "the PE entry point lies outside .text");
  for (const pe::DataDirectory &d : h_.directories)
    require(d.VirtualAddress == 0 && d.Size == 0, "a data directory is set: the image has no base relocations, no "
                                                  "exports, no debug data");
}

void Checker::setup_header(const payload::PayloadInfo &info) {
  const boot_protocol::setup_header &s = h_.setup;
  // For example, setup_sects 7 gives (7 + 1) x 512 = 4096, so .text must start at 0x1000 in the
  // file.
  require((uint64_t{s.setup_sects} + 1) * 512 == text_start(), "(setup_sects + 1) x 512 is not the .text file offset");
  // syssize counts 16-byte units, so this can hold only if the part of the file from .text onwards
  // is a multiple of 16 bytes long.
  require(uint64_t{s.syssize} * 16 == image_.size() - text_start(), "syssize x 16 is not the protected-mode length");
  uint64_t handover32 = text_start() + s.handover_offset;
  require(in_text(handover32, 1), "the 32-bit EFI hand-over entry lies outside .text");
  // The header stores only the 32-bit entry's offset; the 64-bit entry is found at a fixed
  // distance from it, so both places are tested.
  require(in_text(handover32 + boot_protocol::kEntry64Distance, 1), "the 64-bit EFI hand-over entry lies outside .text");
  // The boot-loader road copies the image span to output + init_size - span and unpacks into the
  // buffer below that copy.
  uint64_t span = h_.optional.SizeOfImage - text_start();
  // Needed for the message only; the test itself relies on required_init_size.
  uint64_t buffer = boot_protocol::kernel_buffer_size(info.unpacked_size, info.kernel_memory_size);
  // With init_size 0x3000000 and a span of 0x800000 the copy starts 0x2800000 above the output
  // address, and the unpacking buffer has to fit below that point.
  require(s.init_size % kimage::kSectionAlignment == 0 && s.init_size >= required_init_size(info, span),
          "init_size " + hex(s.init_size) + " leaves no room for the output buffer (" + hex(buffer) +
              ") below the copy of the image span (" + hex(span) + ")");
}

void Checker::payload(const payload::PayloadInfo &info) {
  const boot_protocol::setup_header &s = h_.setup;
  uint64_t start = text_start() + s.payload_offset;
  require(s.payload_length == info.payload_size, "payload_length is not payload_size");
  // The length must exceed the trailer's, or the subtraction below would leave no room for a
  // frame. The rest of the method depends on both conditions, hence the early return.
  if (!in_text(start, s.payload_length) || s.payload_length <= boot_protocol::kPayloadTrailerSize) {
    require(false, "payload_offset and payload_length do not describe a payload inside .text");
    return;
  }
  const uint8_t *p = image_.data() + start;
  // The payload is one zstd frame followed by the length trailer, so the frame's room ends exactly
  // where the trailer is read.
  size_t frame_room = s.payload_length - boot_protocol::kPayloadTrailerSize;
  uint32_t trailer = *uki::load<uint32_t>(image_, start + frame_room);
  require(trailer == info.unpacked_size, "the payload's length trailer is not unpacked_size");
  require(*uki::load<uint32_t>(image_, start) == boot_protocol::kZstdFrameMagic, "the payload does not start with a zstd frame");
  ZSTD_frameHeader frame;
  // A result of 0 means the header was decoded. Other values are an error or a request for more
  // input, and both leave frame unfit for the tests below.
  if (ZSTD_getFrameHeader(&frame, p, frame_room) != 0) {
    require(false, "the payload's zstd frame header is unreadable");
    return;
  }
  require(frame.checksumFlag == 1, "the payload's zstd frame has no content checksum");
  // A frame that records no size reports ZSTD_CONTENTSIZE_UNKNOWN, which fails this comparison
  // too.
  require(frame.frameContentSize == info.unpacked_size, "the payload's zstd frame does not record unpacked_size");
  // Equality rules out padding between frame and trailer. An error code from zstd is a very large
  // size_t and so also fails. This finds the frame's end without decompressing, so the content
  // itself is not verified here.
  require(ZSTD_findFrameCompressedSize(p, frame_room) == frame_room, "the zstd frame does not end at the trailer");
}

void Checker::records() {
  boot_protocol::compat_entry compat[2];
  // Two entries are read: the one record the image carries and the entry that must end the list
  // with type 0.
  std::memcpy(compat, image_.data() + kimage::kCompatOffset, sizeof(compat));
  const boot_protocol::compat_entry &want = kimage::kCompatEntries[0];
  require(compat[0].type == want.type && compat[0].size == want.size && compat[0].machine == want.machine,
          "the .compat section does not start with the IA-32 entry record");
  require(in_text(compat[0].entry, 1), "the .compat entry lies outside .text");
  require(compat[1].type == 0, "the .compat list is not ended after its one record");

  uint64_t info_at = text_start() + h_.setup.kernel_info_offset;
  if (!in_text(info_at, sizeof(boot_protocol::kernel_info))) {
    require(false, "kernel_info lies outside .text");
  } else {
    require(std::memcmp(image_.data() + info_at, &kimage::kKernelInfo, sizeof(kimage::kKernelInfo)) == 0,
            "kernel_info does not hold the image's record");
  }
  const uint8_t *banner = image_.data() + kimage::kKernelVersionOffset;
  // The banner must be non-empty, and its NUL must come before the protected-mode part begins.
  require(banner[0] != 0 && std::memchr(banner, 0, kimage::kProtectedModeOffset - kimage::kKernelVersionOffset),
          "no NUL-terminated kernel version banner at kernel_version + 0x200");
}

void Checker::identification(const ImageSymbols &symbols) {
  // This wraps if the end precedes the start, but the first condition below rejects that case
  // before space is used.
  const uint64_t space = symbols.version_banner_end - symbols.version_banner;
  if (symbols.version_banner_end < symbols.version_banner || !in_text(symbols.version_banner, space)) {
    require(false, "the space at version_banner lies outside .text");
    return;
  }
  const char *text = reinterpret_cast<const char *>(image_.data() + symbols.version_banner);
  // strnlen returns space when it finds no NUL, so length < space proves the terminator is there.
  // A space of 64 bytes holds at most 63 characters.
  const size_t length = strnlen(text, space);
  require(length > 0 && length < space, "no NUL-terminated build identification text at version_banner");
  const char *version = reinterpret_cast<const char *>(image_.data() + kimage::kKernelVersionOffset);
  const std::string_view version_text(version, strnlen(version, kimage::kProtectedModeOffset - kimage::kKernelVersionOffset));
  // Only the version is looked for; the digest and build time in the text are not compared. An
  // empty version would match any text, but records() reports an empty banner.
  require(std::string_view(text, length).find(version_text) != std::string_view::npos,
          "the build identification text does not name the kernel version");
}

void Checker::build_values(const ImageSymbols &symbols, const payload::PayloadInfo &info) {
  // got starts at zero and the image is little-endian, so a 4-byte copy fills the low half: bytes
  // 10 20 00 00 read as 0x2010. A value outside .text is reported without being read.
  auto value = [&](uint64_t at, uint64_t want, size_t width, const char *name) {
    bool inside = in_text(at, width);
    uint64_t got = 0;
    if (inside) std::memcpy(&got, image_.data() + at, width);
    require(inside && got == want, std::string(name) + " in the image is not the payload's " + name);
  };
  value(symbols.payload_size, info.payload_size, 4, "payload_size");
  value(symbols.unpacked_size, info.unpacked_size, 4, "unpacked_size");
  value(symbols.kernel_memory_size, info.kernel_memory_size, 8, "kernel_memory_size");
  value(symbols.kernel_text_bytes, info.kernel_text_bytes, 8, "kernel_text_bytes");
}

}  // namespace

std::vector<std::string> check_image_layout(std::span<const uint8_t> image, const ImageSymbols &symbols,
                                            const BuildFields &fields, const payload::PayloadInfo &info) {
  // Returns at once because the header copy and the reads at fixed offsets below depend on this
  // length.
  if (image.size() < kimage::kProtectedModeOffset) return {"the image is shorter than its headers and .compat"};
  image_header h;
  std::memcpy(&h, image.data(), sizeof(h));
  Checker check(image, h);
  check.sections();
  check.setup_header(info);
  check.payload(info);
  check.records();
  check.build_values(symbols, info);
  check.identification(symbols);

  image_header want = header_with(fields);
  const uint8_t *got_bytes = image.data(), *want_bytes = reinterpret_cast<const uint8_t *>(&want);
  // The header starts at file offset 0, so i is also the file offset. Only the first difference is
  // reported, since one shifted field could otherwise produce a long run of messages.
  for (size_t i = 0; i < sizeof(want); ++i)
    if (got_bytes[i] != want_bytes[i]) {
      check.require(false, "header byte at " + hex(i) + " is " + hex(got_bytes[i]) + ", the build writes " + hex(want_bytes[i]));
      break;
    }
  check.require(h.sections[kimage::kDataSection].PointerToRawData == symbols.data, ".data does not start at _data");
  // The record's entry field lies 4 bytes into it. records() only tests that this entry is inside
  // .text; here it must be the exact computed value.
  check.require(*uki::load<uint32_t>(image, kimage::kCompatOffset + 4) == fields.compat_entry,
                "the .compat entry is not mixed_pe_entry32");
  return check.take();
}

}  // namespace kimage_build
