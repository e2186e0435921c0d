/* The baseline: the same zstd sources with the same flags, decompressing the same first frame with
 * the same four operations unpack_kernel_image uses, and nothing else. */
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

static unsigned long long workspace[(95960 + 7) / 8];

size_t bench_zstd_alone(void *dst, size_t capacity, const void *src, size_t size) {
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, sizeof(workspace));
  if (!dctx) return (size_t)-64;
  const size_t frame = ZSTD_findFrameCompressedSize(src, size);
  if (ZSTD_isError(frame)) return frame;
  return ZSTD_decompressDCtx(dctx, dst, capacity, src, frame);
}
