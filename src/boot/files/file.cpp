#include "boot/files/file.h"

#include "boot/files/device-path-util.h"
#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/core/util.h"

namespace stub {

namespace {

// Reads up to *size bytes into buf, at most one chunk a call, and leaves in *size what arrived. A
// call that delivers nothing ends the read early: the file turned out shorter than recorded.
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *file, size_t *size, void *buf) {
  size_t remaining = *size, offset = 0;
  while (remaining > 0) {
    size_t chunk = min(remaining, kFileReadChunk);
    EFI_STATUS err = file->Read(file, &chunk, static_cast<uint8_t *>(buf) + offset);
    if (err != EFI_SUCCESS) return err;
    if (chunk == 0) break;
    ASSERT(chunk <= remaining);
    remaining -= chunk;
    offset += chunk;
  }
  *size = offset;
  return EFI_SUCCESS;
}

constexpr bool is_separator(CHAR16 c) { return c == u'\\' || c == u'/'; }
constexpr bool is_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// Steps *p over one or more decimal digits whose value fits 64 bits.
bool skip_number(const CHAR16 **p) {
  const CHAR16 *s = *p;
  if (!is_digit(*s)) return false;
  uint64_t value = 0;
  for (; is_digit(*s); s++)
    if (!MUL_ASSIGN_SAFE(&value, uint64_t{10}) || !INC_SAFE(&value, uint64_t(*s - u'0'))) return false;
  *p = s;
  return true;
}

// Cuts the boot counter ("+N" or "+N-M" before the extension or at the end) from the last path
// component. Only the file name is looked at: a '+' in a directory name is part of that name.
void strip_boot_counter(CHAR16 *path) {
  CHAR16 *name = path;
  for (CHAR16 *p = path; *p != 0; p++)
    if (*p == u'\\') name = p + 1;

  CHAR16 *plus = name;
  while (*plus != 0 && *plus != u'+') plus++;
  if (*plus == 0) return;

  const CHAR16 *p = plus + 1;
  if (!skip_number(&p)) return;
  if (*p == u'-') {
    p++;
    if (!skip_number(&p)) return;
  }
  if (*p != 0 && *p != u'.') return;

  // Moves the rest up, its NUL included.
  while ((*plus++ = *p++) != 0) {
  }
}

bool only_file_path_nodes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  for (; node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP &&
         device_path_node_length(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       node = device_path_next_node(node)) {
  }
  // Anything else, a malformed node or the end of an instance, must be the end of the path.
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
  ASSERT(ret_file);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume;
  EFI_STATUS err =
      BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&volume));
  if (err != EFI_SUCCESS) return err;

  EFI_FILE_PROTOCOL *root;
  err = volume->OpenVolume(volume, &root);
  if (err != EFI_SUCCESS) return err;
  *ret_file = root;
  return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
  ASSERT(root);
  EFI_FILE_PROTOCOL *dir;
  EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) return err;
  ScopeExit close_dir([dir] { dir->Close(dir); });

  EFI_FILE_INFO *info;
  err = get_file_info(dir, &info);
  if (err != EFI_SUCCESS) return err;
  bool is_directory = info->Attribute & EFI_FILE_DIRECTORY;
  free(info);
  if (!is_directory) return EFI_LOAD_ERROR;

  close_dir.release();
  *ret = dir;
  return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret) {
  ASSERT(handle);
  ASSERT(ret);
  size_t size = kFileInfoBufferSize;
  PoolPtr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
  EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  if (err == EFI_BUFFER_TOO_SMALL) {
    info.reset(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
    err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  }
  if (err != EFI_SUCCESS) return err;
  *ret = info.release();
  return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
  ASSERT(handle);
  ASSERT(buffer);
  ASSERT(buffer_size);
  if (!*buffer) {
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(kFileInfoBufferSize));
    *buffer_size = kFileInfoBufferSize;
  }

  // Read reports the size of the entry, which is not the size of the buffer.
  size_t size = *buffer_size;
  EFI_STATUS err = handle->Read(handle, &size, *buffer);
  if (err == EFI_BUFFER_TOO_SMALL) {
    free(*buffer);
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(size));
    *buffer_size = size;
    err = handle->Read(handle, &size, *buffer);
  }
  if (err != EFI_SUCCESS) return err;

  if (size == 0) {
    free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, char **ret, size_t *ret_size) {
  ASSERT(handle);
  ASSERT(ret);
  EFI_FILE_INFO *info;
  EFI_STATUS err = get_file_info(handle, &info);
  if (err != EFI_SUCCESS) return err;
  uint64_t file_size = info->FileSize;
  free(info);
  if (file_size > kFileReadMax) return EFI_BAD_BUFFER_SIZE;

  // Two zero bytes end the content, three for an odd size, so that a NUL unit lies at an even offset.
  size_t size = file_size;
  size_t allocation = size + (size % 2 == 0 ? 2 : 3);
  // The size comes from the medium, so a pool that cannot hold it fails the read instead of halting
  // the machine as xmalloc would.
  void *buf;
  if (BS->AllocatePool(EfiLoaderData, allocation, &buf) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  PoolPtr<char> content(static_cast<char *>(buf));

  err = chunked_read(handle, &size, content.get());
  if (err != EFI_SUCCESS) return err;
  // A file shorter than recorded gets zeros from its end on, so its text is terminated as well.
  memset(content.get() + size, 0, allocation - size);

  *ret = content.release();
  if (ret_size) *ret_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size) {
  ASSERT(dir);
  ASSERT(name);
  ASSERT(ret);
  EFI_FILE_PROTOCOL *handle;
  EFI_STATUS err = dir->Open(dir, &handle, name, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) return err;
  err = file_handle_read(handle, ret, ret_size);
  handle->Close(handle);
  return err;
}

void convert_efi_path(CHAR16 *path) {
  ASSERT(path);
  size_t j = 0;
  for (size_t i = 0; path[i] != 0; i++) {
    if (is_separator(path[i]) && j > 0 && path[j - 1] == u'\\') continue;
    path[j++] = path[i] == u'/' ? u'\\' : path[i];
  }
  path[j] = 0;
}

CHAR16 *extra_dir_of_image(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path || !only_file_path_nodes(path)) return nullptr;

  CHAR16 *text = nullptr;
  if (device_path_to_str(path, &text) != EFI_SUCCESS) return nullptr;
  PoolPtr<CHAR16> owned(text);
  // An empty text names no file.
  if (!text || text[0] == 0) return nullptr;

  convert_efi_path(text);
  strip_boot_counter(text);
  return xasprintf("%ls.extra.d", text);
}

}  // namespace stub
