#include "early-boot/unpack/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "boot-protocol/kernel-payload.h"
#include "early-boot/unpack/early-heap.h"
#include "early-boot/unpack/payload.h"
#include "early-boot/unpack/unpacked-kernel.h"

namespace early {
namespace {

constexpr const char kNoWorkspace[] = "Out of memory while allocating zstd_dctx";

// The whole first frame, in one call, straight into the output buffer. Returns the decompressed
// length or kUnpackFailed after reporting; the workspace is back in the heap either way.
uint64_t decompress_payload(const kernel_payload_info &payload, uint8_t *output, decompress_error_fn error) {
  // Without a given length the output may run as far as it can without the end address wrapping.
  const size_t capacity =
      payload.unpacked_size ? payload.unpacked_size : SIZE_MAX - reinterpret_cast<uintptr_t>(output);

  void *workspace = early_heap_alloc(kZstdWorkspaceSize);
  if (!workspace) {
    error(kNoWorkspace);
    return kUnpackFailed;
  }
  uint64_t result = kUnpackFailed;
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, kZstdWorkspaceSize);
  if (!dctx) {
    error(kNoWorkspace);
  } else if (const size_t frame = ZSTD_findFrameCompressedSize(payload.data, payload.size); ZSTD_isError(frame)) {
    report_zstd_error(frame, error);
  } else if (const size_t produced = ZSTD_decompressDCtx(dctx, output, capacity, payload.data, frame);
             ZSTD_isError(produced)) {
    report_zstd_error(produced, error);
  } else {
    result = produced;
  }
  early_heap_release(workspace);
  return result;
}

}  // namespace

uint64_t unpack_kernel_image(uint8_t *output, uint64_t virtual_address, decompress_error_fn error) {
  if (!early_heap_start) early_heap_init();
  const kernel_payload_info payload = current_kernel_payload();

  const uint64_t produced = decompress_payload(payload, output, error);
  if (produced == kUnpackFailed) return kUnpackFailed;

  unpacked_kernel kernel;
  kernel.output = output;
  kernel.data_size = payload.unpacked_size ? payload.unpacked_size : produced;
  kernel.buffer_size = kernel.data_size > payload.memory_size ? kernel.data_size : payload.memory_size;

  const uint64_t entry = place_kernel_segments(kernel);
  const uint64_t delta = virtual_address - boot_protocol::kKernelPhysicalBase;
  if (delta != 0) relocate_kernel(kernel, delta);
  return entry;
}

}  // namespace early
