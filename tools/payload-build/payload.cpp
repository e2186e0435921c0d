/*
 * Turns a kernel ELF file into the finished payload bytes and the sizes that go with them.
 * unpack_layout builds the data as it will look after decompression: it parses the file, collects
 * and encodes the relocations, and has measure_kernel check the segment moves against the table's
 * position. build_payload then compresses that data, appends the length and fills in PayloadInfo.
 * A failed step is passed up as an Error, and no payload is returned.
 */
#include "payload.h"

#include <zstd.h>

#include <memory>

#include "boot-protocol/kernel-payload.h"
#include "io/byte-io.h"
#include "elf-file.h"
#include "kernel-layout.h"
#include "relocation-table.h"

namespace payload {
namespace {

using uki::Error;

// Lets unique_ptr free the context on every return path of compress.
struct ContextDeleter {
  void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// zstd returns sizes and error codes in the same size_t, so a result has to pass through here
// before it is used as a size.
uki::Status zstd_status(size_t result, const char *what) {
  if (ZSTD_isError(result)) return Error{std::string(what) + ": " + ZSTD_getErrorName(result)};
  return {};
}

uki::Result<std::vector<uint8_t>> compress(std::span<const uint8_t> data, int level) {
  std::unique_ptr<ZSTD_CCtx, ContextDeleter> context(ZSTD_createCCtx());
  if (!context) return Error{"out of memory for the zstd context"};
  if (auto s = zstd_status(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level), "compression level"); !s)
    return s.error();
  if (auto s = zstd_status(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), "checksum flag"); !s)
    return s.error();
  if (auto s = zstd_status(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1), "content size flag"); !s)
    return s.error();
  // ZSTD_compressBound gives the worst case for incompressible data, so one call has enough room;
  // the vector is cut to the real size afterwards.
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  size_t size = ZSTD_compress2(context.get(), frame.data(), frame.size(), data.data(), data.size());
  // An error code read as a size would be enormous, so this check must come before the resize.
  if (auto s = zstd_status(size, "zstd compression"); !s) return s.error();
  frame.resize(size);
  return frame;
}

struct Unpacked {
  std::vector<uint8_t> data;
  KernelLayout layout;
};

uki::Result<Unpacked> unpack_layout(std::span<const uint8_t> kernel_elf) {
  auto kernel = elf::File::parse(kernel_elf);
  if (!kernel) return Error{"kernel: " + kernel.error().message};
  auto table = collect_relocations(*kernel);
  if (!table) return Error{"kernel: " + table.error().message};
  std::vector<uint8_t> encoded = encode_relocation_table(*table);

  // The table starts at the next multiple of the entry size: behind a file of 4097 bytes it starts
  // at 4100.
  uint64_t table_start = uki::align_up(kernel_elf.size(), boot_protocol::kRelocationEntrySize);
  // Segment bytes must lie in the ELF file itself, so its unpadded length is passed separately
  // from the table's start.
  auto layout = measure_kernel(*kernel, kernel_elf.size(), table_start, encoded.size());
  if (!layout) return Error{"kernel: " + layout.error().message};

  // The unpacker reads the length as a u32 and takes 0 as "no length given", so a size that would
  // be stored as 0, or cut to 32 bits, never reaches it.
  uint64_t unpacked_size = table_start + encoded.size();
  if (unpacked_size > UINT32_MAX) return Error{"kernel: the ELF file and its relocation table exceed 4 GiB"};

  Unpacked result{std::vector<uint8_t>(kernel_elf.begin(), kernel_elf.end()), *layout};
  // The padding must go in before the table, or the table would not lie at the offset that
  // measure_kernel checked.
  result.data.resize(table_start, 0);
  result.data.insert(result.data.end(), encoded.begin(), encoded.end());
  return result;
}

}  // namespace

uki::Result<Payload> build_payload(std::span<const uint8_t> kernel_elf, int compression_level) {
  auto unpacked = unpack_layout(kernel_elf);
  if (!unpacked) return unpacked.error();
  const std::vector<uint8_t> &data = unpacked->data;
  if (data.empty()) return Error{"kernel: nothing to compress"};

  auto frame = compress(data, compression_level);
  if (!frame) return frame.error();
  Payload payload;
  // unpack_layout has already refused more than UINT32_MAX bytes, so the cast loses nothing.
  payload.info.unpacked_size = static_cast<uint32_t>(data.size());
  payload.info.kernel_memory_size = unpacked->layout.memory_size;
  payload.info.kernel_text_bytes = unpacked->layout.text_bytes;
  // The payload is never decompressed in place: the kernel image's copy of itself (and so the
  // payload) lies above the whole output buffer.
  payload.info.init_size = boot_protocol::kernel_buffer_size(data.size(), unpacked->layout.memory_size);

  payload.bytes = std::move(*frame);
  // The low byte goes first: a length of 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) payload.bytes.push_back(static_cast<uint8_t>(payload.info.unpacked_size >> (8 * i)));
  // payload_size includes the trailer, so the size is checked and stored only once the four bytes
  // are in.
  if (payload.bytes.size() > UINT32_MAX) return Error{"the payload exceeds 4 GiB"};
  payload.info.payload_size = static_cast<uint32_t>(payload.bytes.size());
  return payload;
}

}  // namespace payload
