// Files and directories on the volumes the firmware exposes through its simple file system
// protocol, and the side directory of the stub's own image.
//
// A handle an operation returns belongs to the caller, who closes it; every handle an operation
// opens for itself is closed before it returns. These routines log nothing: their callers report.
#pragma once

#include <stddef.h>

#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "efi/media/device-path.h"
#include "efi/media/file-system.h"

namespace stub {

// First buffer for a file-information record or a directory entry: the 80-byte fixed part and 256
// UTF-16 units of name.
inline constexpr size_t kFileInfoBufferSize = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16);
static_assert(kFileInfoBufferSize == 592);

// The largest file file_read takes, and the most it asks the firmware for in one Read.
inline constexpr uint64_t kFileReadMax = UINT64_C(0x400000000);  // 16 GiB
inline constexpr size_t kFileReadChunk = 0x100000;              // 1 MiB

// The root directory of the file system on device in *ret_file. The firmware's status on failure
// (EFI_UNSUPPORTED: the device has no file system).
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);

// Opens path below root for reading; EFI_LOAD_ERROR when it names something other than a
// directory.
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret);

// The next entry of a directory, in *buffer of *buffer_size bytes. A NULL *buffer is allocated here;
// an entry that does not fit grows it. The caller keeps both across calls and loops until a
// successful call leaves *buffer NULL (the end), freeing *buffer if it stops early on a failure.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);

// The file-information record of handle, in new memory the caller frees; *ret is left alone on
// failure.
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret);

// The whole file name below dir in new memory (*ret, freed by the caller) and the number of bytes
// read (*ret_size, when given). The content is followed by zero bytes up to a NUL UTF-16 unit at an
// even offset, so that it may be used as 8-bit or as UTF-16 text. EFI_BAD_BUFFER_SIZE for a file
// above 16 GiB, EFI_OUT_OF_RESOURCES when the pool cannot hold the file.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size);
// The same over an open file, which stays open.
EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, char **ret, size_t *ret_size);

// Stable sort of n_members pointers: equal elements keep their order, and the result is that of an
// insertion sort that moves an element left past every earlier one comparing above it. Short runs
// are sorted by insertion, then merged pairwise through a scratch array, so that thousands of names
// in the order a FAT directory lists them (creation order) cost O(n log n).
template <typename T>
void sort_pointer_array(T **array, size_t n_members, int (*compare)(const T *a, const T *b)) {
  ASSERT(array || n_members == 0);
  ASSERT(compare);
  constexpr size_t kRun = 16;
  for (size_t start = 0; start < n_members; start += kRun) {
    size_t end = n_members - start < kRun ? n_members : start + kRun;
    for (size_t i = start + 1; i < end; i++) {
      T *x = array[i];
      size_t k = i;
      for (; k > start && compare(array[k - 1], x) > 0; k--) array[k] = array[k - 1];
      array[k] = x;
    }
  }
  if (n_members <= kRun) return;

  T **scratch = xnew<T *>(n_members);
  T **from = array, **to = scratch;
  for (size_t width = kRun; width < n_members; width *= 2) {
    for (size_t lo = 0; lo < n_members; lo += 2 * width) {
      size_t mid = n_members - lo < width ? n_members : lo + width;
      size_t hi = n_members - mid < width ? n_members : mid + width;
      size_t i = lo, j = mid, k = lo;
      // The left run's element goes first unless it compares above the right one: stability.
      while (i < mid && j < hi) to[k++] = compare(from[i], from[j]) > 0 ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    T **swap = from;
    from = to;
    to = swap;
  }
  if (from != array)
    for (size_t i = 0; i < n_members; i++) array[i] = from[i];
  free(scratch);
}

// In place: '/' becomes '\' and runs of separators become one.
void convert_efi_path(CHAR16 *path);

// The side directory of the image at path: the image's file path, without its boot-counter suffix
// ("+N" or "+N-M" before the extension of the file name), followed by ".extra.d". NULL when path is
// NULL, holds anything but file-path nodes, or has no text.
CHAR16 *extra_dir_of_image(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace stub
