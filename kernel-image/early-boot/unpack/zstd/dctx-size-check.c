/* The unpacker hands zstd a workspace of exactly 95,960 bytes from the early heap (kZstdWorkspaceSize
 * in unpack.h). A zstd build with other options has a larger context and would fail every boot, so
 * the build stops here instead. */
#define ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"

_Static_assert(sizeof(ZSTD_DCtx) == 95960, "zstd is not built with the options the early heap is sized for");
