// A fake Simple File System protocol over an in-memory directory tree, with the File protocol's
// Open, Read, GetInfo, GetPosition, SetPosition and Close as UEFI 2.10 sections 13.4 and 13.5
// describe them for a read-only medium: names are matched without regard to ASCII case, a directory
// reads one EFI_FILE_INFO entry a call (EFI_BUFFER_TOO_SMALL with the size needed when it does not
// fit, 0 bytes at the end), and GetInfo does the same for the handle's own record.
//
// A volume the test marks writable also takes Open for writing (and creating), and Write, Flush,
// SetInfo (the size and attributes) and Delete on handles opened for writing; every such update is
// logged in order. Otherwise the medium stays read-only: Open for writing and Write answer
// EFI_WRITE_PROTECTED.
//
// Tests inject faults per node (a failing Read, GetInfo, Write, Flush or SetPosition, a recorded
// size that differs from the content, short reads and writes) and check afterwards that every
// handle the stub opened was closed and that no closed handle was used again. Closed handles stay
// allocated until the FileSystem goes, so that such a use is seen rather than crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/media/file-system.h"

namespace fake {

struct FileNode {
  std::u16string name;
  bool directory = false;
  // EFI_FILE_* bits reported beside the directory bit, which follows `directory`.
  uint64_t attribute = 0;
  std::vector<uint8_t> data;
  // What GetInfo reports as FileSize; the size of data when unset. A larger value makes a file that
  // turns out shorter when read.
  std::optional<uint64_t> recorded_size;
  // Read fails with this status once read_fail_after Reads of one handle have succeeded.
  std::optional<EFI_STATUS> read_status;
  size_t read_fail_after = 0;
  // A file Read delivers at most this many bytes, however many were asked for.
  size_t read_limit = SIZE_MAX;
  // GetInfo fails with this status.
  std::optional<EFI_STATUS> info_status;
  // Write, Flush or SetPosition fail with these once that many calls of one handle have succeeded
  // (Write and Flush on a writable volume).
  std::optional<EFI_STATUS> write_status;
  size_t write_fail_after = 0;
  std::optional<EFI_STATUS> flush_status;
  size_t flush_fail_after = 0;
  std::optional<EFI_STATUS> set_position_status;
  size_t set_position_fail_after = 0;
  // A Write stores at most this many bytes, however many it was given.
  size_t write_limit = SIZE_MAX;

  FileNode *parent = nullptr;
  std::vector<std::unique_ptr<FileNode>> children;  // in directory order

  // The child called name (ASCII case ignored), or nullptr.
  FileNode *child(std::u16string_view name) const;
  uint64_t file_size() const { return recorded_size.value_or(data.size()); }
};

// A change a handle made, or tried to make, on a writable volume.
struct FileUpdate {
  enum Kind { kWrite, kFlush, kSetInfo, kDelete } kind;
  const FileNode *node;
  uint64_t position;          // where a Write began
  std::vector<uint8_t> data;  // the bytes a Write stored
  EFI_STATUS status;
};

struct FileReadCall {
  const FileNode *node;
  UINTN requested;  // *BufferSize on entry
  UINTN reported;   // *BufferSize on return
  EFI_STATUS status;
};

class FileSystem {
 public:
  FileSystem();
  ~FileSystem();
  FileSystem(const FileSystem &) = delete;
  FileSystem &operator=(const FileSystem &) = delete;

  FileNode &root() { return root_; }
  // Paths are '\'-separated from the root; missing directories on the way are made.
  FileNode &add_file(std::u16string_view path, std::vector<uint8_t> data);
  FileNode &add_file(std::u16string_view path, std::string_view text);
  FileNode &add_directory(std::u16string_view path);
  FileNode *find(std::u16string_view path);

  // Installs the protocol on handle, or on a new handle when it is nullptr, in the live firmware's
  // protocol database; returns the handle.
  EFI_HANDLE install(EFI_HANDLE handle = nullptr);

  // When set, OpenVolume fails with it.
  std::optional<EFI_STATUS> open_volume_status;
  // Whether Open may ask for writing (see above).
  bool writable = false;

  std::vector<std::u16string> opens;  // the FileName of every Open, in order
  std::vector<UINT64> open_modes;     // the OpenMode of every Open, in the same order
  std::vector<FileUpdate> updates;
  std::vector<FileReadCall> reads;
  std::vector<UINTN> info_requests;  // *BufferSize of every GetInfo on entry
  size_t uses_after_close = 0;       // calls on a handle already closed

  // Handles opened (OpenVolume and Open) and not yet closed.
  size_t open_handles() const;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &volume_.protocol; }

  // The firmware side; the EFIAPI entry points forward here.
  struct Handle;
  EFI_STATUS open_volume(EFI_FILE_PROTOCOL **root);
  EFI_STATUS open(Handle *h, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name, UINT64 mode, UINT64 attributes);
  EFI_STATUS close(Handle *h);
  EFI_STATUS read(Handle *h, UINTN *size, void *buffer);
  EFI_STATUS write(Handle *h, UINTN *size, const void *buffer);
  EFI_STATUS flush(Handle *h);
  EFI_STATUS set_position(Handle *h, UINT64 position);
  EFI_STATUS get_info(Handle *h, const EFI_GUID *type, UINTN *size, void *buffer);
  EFI_STATUS set_info(Handle *h, const EFI_GUID *type, UINTN size, const void *buffer);
  EFI_STATUS remove(Handle *h);
  // Whether h is usable; counts a use after close.
  bool usable(Handle *h);

  struct Handle {
    EFI_FILE_PROTOCOL protocol;  // first, so that This leads back here
    FileSystem *owner;
    FileNode *node;
    uint64_t position;  // byte offset of a file, entry index of a directory
    size_t reads;       // successful Reads
    // Successful Writes, Flushes and SetPositions, for the faults that wait for that many.
    size_t writes;
    size_t flushes;
    size_t set_positions;
    bool open;
    UINT64 mode;        // the OpenMode it was opened with; read only for the root
  };
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first, as in Handle
    FileSystem *owner;
  };

 private:
  Handle *new_handle(FileNode *node, UINT64 mode = EFI_FILE_MODE_READ);
  FileNode *resolve(FileNode *from, std::u16string_view path);
  FileNode &make(std::u16string_view path, bool directory);
  // EFI_SUCCESS when h was opened for writing (on a writable volume, which the caller checks);
  // otherwise logs the refused update of kind and returns EFI_ACCESS_DENIED.
  EFI_STATUS check_writable(Handle *h, FileUpdate::Kind kind);

  FileNode root_;
  std::vector<std::unique_ptr<FileNode>> removed_;  // deleted nodes, kept for handles still open
  Volume volume_{};
  std::vector<std::unique_ptr<Handle>> handles_;
};

// The size of the EFI_FILE_INFO record of a name of n units.
constexpr size_t file_info_size(size_t name_units) {
  return offsetof(EFI_FILE_INFO, FileName) + (name_units + 1) * sizeof(CHAR16);
}

}  // namespace fake
