/*
 * Turns the symbol addresses of a linked kernel image and the sizes of its payload into the header
 * fields that depend on them. compute_build_fields first tests order, range and boot layout, and
 * only then subtracts and narrows, because the fields are 32-bit differences of 64-bit addresses.
 * header_with then copies the results into a copy of the header template. The first failed test is
 * returned as an error, and no fields are produced.
 */
#include "build-fields.h"

#include <algorithm>
#include <string>

#include "boot-protocol/kernel-payload.h"
#include "io/byte-io.h"
#include "io/hex.h"

namespace kimage_build {
namespace {

using uki::Error;
using uki::hex;

constexpr uint64_t kPageSize = 0x1000;

// What the start-up code relies on: the copied part (_head to _bss, holding startup_relocated after
// the payload and all initialised data) ends where the zero-filled data begins, the boot stack lies
// in the zero-filled data, and the page-table area follows it and ends the footprint.
uki::Status check_boot_loader_layout(const ImageSymbols &s) {
  if (!(s.payload_end <= s.startup_relocated && s.startup_relocated < s.text_end))
    return Error{"startup_relocated at " + hex(s.startup_relocated) + " does not lie in the code after the payload"};
  // The first comparison keeps the unsigned subtraction from wrapping. A gap below one page is
  // allowed for alignment: with data_end 0x12345, bss may be 0x13000 but not 0x13345.
  if (s.bss < s.data_end || s.bss - s.data_end >= kPageSize)
    return Error{"the zero-filled data at " + hex(s.bss) + " does not begin where the copied part ends (" +
                 hex(s.data_end) + ")"};
  // The top may equal bss_end, since the stack grows down and the first push lands below it.
  if (!(s.bss < s.boot_stack_top && s.boot_stack_top <= s.bss_end && s.boot_stack_top % 16 == 0))
    return Error{"the boot stack top " + hex(s.boot_stack_top) + " does not lie in the zero-filled data"};
  if (s.page_tables != s.bss_end) return Error{"the page-table area does not follow the zero-filled data"};
  // Should image_end lie below page_tables, the difference wraps to a huge number and fails the
  // comparison too.
  if (s.image_end - s.page_tables != kPageTableAreaSize || s.end != s.image_end || s.page_tables % kPageSize != 0)
    return Error{"the page-table area is not 33 page-aligned pages at the end of the image"};
  // image_end is page-aligned after the test above, so this one constrains head.
  if ((s.image_end - s.head) % kPageSize != 0) return Error{"the image span is not a whole number of pages"};
  return {};
}

}  // namespace

// With a buffer of 0x2345678 and a span of 0x900000 the result is 0x2346000 + 0x900000 =
// 0x2C46000. If the buffer is smaller than the span, the result is twice the page-rounded span.
uint64_t required_init_size(const payload::PayloadInfo &info, uint64_t image_span) {
  uint64_t buffer = boot_protocol::kernel_buffer_size(info.unpacked_size, info.kernel_memory_size);
  return uki::align_up(std::max(buffer, image_span), kPageSize) + image_span;
}

uki::Result<BuildFields> compute_build_fields(const ImageSymbols &s, const payload::PayloadInfo &info) {
  if (s.head != kimage::kProtectedModeOffset) return Error{"_head lies at " + hex(s.head) + ", not at the protected-mode start"};
  // This chain is what keeps the differences between these symbols, here and in the fields below,
  // from going negative.
  if (!(s.head <= s.payload && s.payload <= s.payload_end && s.payload_end <= s.text_end && s.text_end <= s.data &&
        s.data <= s.data_end && s.data_end <= s.image_end))
    return Error{"the image's sections and payload are out of order"};
  // As image_end is the largest address in the chain above, this one test makes the casts of the
  // others lossless.
  if (s.image_end > UINT32_MAX) return Error{"the image exceeds 4 GiB"};
  if (s.payload_end - s.payload != info.payload_size)
    return Error{"the image carries " + hex(s.payload_end - s.payload) + " payload bytes, the payload info says " +
                 hex(info.payload_size)};
  // Two of these are stored relative to head, and an address below it would wrap.
  for (uint64_t entry : {s.efi_handover_entry32, s.kernel_info, s.mixed_pe_entry32, s.efi_image_entry})
    if (entry < s.head) return Error{"an entry point or record lies before the protected-mode start"};
  if (auto layout = check_boot_loader_layout(s); !layout) return layout.error();

  uint64_t span = s.image_end - s.head;
  uint64_t init_size = required_init_size(info, span);
  // The span fits 32 bits by now, but the sum of buffer and span may not, so it is tested before
  // the cast.
  if (init_size > UINT32_MAX) return Error{"init_size " + hex(init_size) + " does not fit in 32 bits"};

  BuildFields f{};
  f.entry_point = static_cast<uint32_t>(s.efi_image_entry);
  f.text_size = static_cast<uint32_t>(s.text_end - s.head);
  f.data_address = static_cast<uint32_t>(s.data);
  f.data_memory_size = static_cast<uint32_t>(s.image_end - s.data);
  f.data_file_size = static_cast<uint32_t>(s.data_end - s.data);
  f.image_size = static_cast<uint32_t>(s.image_end);
  // Rounds up so that a partial unit counts: 0x12345 bytes give 0x1235. The zero-filled part is
  // left out.
  f.syssize = static_cast<uint32_t>((s.data_end - s.head + 15) / 16);
  f.payload_offset = static_cast<uint32_t>(s.payload - s.head);
  f.payload_length = static_cast<uint32_t>(s.payload_end - s.payload);
  f.init_size = static_cast<uint32_t>(init_size);
  f.handover_offset = static_cast<uint32_t>(s.efi_handover_entry32 - s.head);
  f.kernel_info_offset = static_cast<uint32_t>(s.kernel_info - s.head);
  f.compat_entry = static_cast<uint32_t>(s.mixed_pe_entry32);
  return f;
}

// Fields not assigned here keep the template's values. compat_entry is not part of this header;
// fill_image writes it separately.
kimage::image_header header_with(const BuildFields &f) {
  kimage::image_header h = kimage::kImageHeader;
  h.optional.SizeOfCode = f.text_size;
  h.optional.SizeOfInitializedData = f.data_memory_size;
  h.optional.AddressOfEntryPoint = f.entry_point;
  h.optional.SizeOfImage = f.image_size;
  pe::SectionHeader &text = h.sections[kimage::kTextSection];
  text.VirtualSize = text.SizeOfRawData = f.text_size;
  pe::SectionHeader &data = h.sections[kimage::kDataSection];
  // One value serves as memory address and file offset, so the two must stay equal for this
  // section.
  data.VirtualAddress = data.PointerToRawData = f.data_address;
  // Memory size exceeds file size by the zero-filled part, which a PE loader clears.
  data.VirtualSize = f.data_memory_size;
  data.SizeOfRawData = f.data_file_size;
  h.setup.syssize = f.syssize;
  h.setup.payload_offset = f.payload_offset;
  h.setup.payload_length = f.payload_length;
  h.setup.init_size = f.init_size;
  h.setup.handover_offset = f.handover_offset;
  h.setup.kernel_info_offset = f.kernel_info_offset;
  return h;
}

}  // namespace kimage_build
