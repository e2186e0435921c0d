/*
 * Keeps a tree of FileNode objects in memory and serves it through the Simple File System and File
 * protocols. Tests build the tree with add_file and add_directory; open_volume and open then give
 * out Handle objects, each with its own position, mode and counters over a shared node. The
 * protocol entries cast the file pointer back to its Handle and forward to the owner, which checks
 * that the handle is open, applies the failures a test has set on the node, and logs the call.
 * Closed handles and deleted nodes are kept, so late uses are counted and logged pointers stay
 * valid.
 */
#include "fake/storage/fake-file-system.h"

#include <algorithm>
#include <cstring>

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

// Folds ASCII letters alone; other characters must match exactly.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool same_name(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return fold(x) == fold(y);
         });
}

std::vector<std::u16string_view> components(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    size_t sep = path.find(u'\\');
    std::u16string_view part = path.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::u16string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return parts;
}

FileSystem::Handle *handle_of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<FileSystem::Handle *>(self); }

EFI_STATUS EFIAPI open_volume_entry(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  return reinterpret_cast<FileSystem::Volume *>(self)->owner->open_volume(root);
}

EFI_STATUS EFIAPI open_entry(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name,
                             UINT64 mode, UINT64 attributes) {
  return handle_of(self)->owner->open(handle_of(self), new_handle, name, mode, attributes);
}

EFI_STATUS EFIAPI close_entry(EFI_FILE_PROTOCOL *self) { return handle_of(self)->owner->close(handle_of(self)); }

EFI_STATUS EFIAPI delete_entry(EFI_FILE_PROTOCOL *self) { return handle_of(self)->owner->remove(handle_of(self)); }

EFI_STATUS EFIAPI read_entry(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
  return handle_of(self)->owner->read(handle_of(self), size, buffer);
}

EFI_STATUS EFIAPI write_entry(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer) {
  return handle_of(self)->owner->write(handle_of(self), size, buffer);
}

EFI_STATUS EFIAPI get_position_entry(EFI_FILE_PROTOCOL *self, UINT64 *position) {
  FileSystem::Handle *h = handle_of(self);
  // The open check comes first so that a call on a closed handle is counted by usable.
  if (!h->owner->usable(h) || !position) return EFI_INVALID_PARAMETER;
  if (h->node->directory) return EFI_UNSUPPORTED;
  *position = h->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_position_entry(EFI_FILE_PROTOCOL *self, UINT64 position) {
  return handle_of(self)->owner->set_position(handle_of(self), position);
}

EFI_STATUS EFIAPI get_info_entry(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
  return handle_of(self)->owner->get_info(handle_of(self), type, size, buffer);
}

EFI_STATUS EFIAPI set_info_entry(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN size, const void *buffer) {
  return handle_of(self)->owner->set_info(handle_of(self), type, size, buffer);
}

EFI_STATUS EFIAPI flush_entry(EFI_FILE_PROTOCOL *self) { return handle_of(self)->owner->flush(handle_of(self)); }

EFI_STATUS EFIAPI open_ex_entry(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64,
                                EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI token_entry(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

// The record GetInfo gives for node, and a directory Read for its entry.
void fill_info(const FileNode &node, void *buffer) {
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  // Clears the fixed part, which leaves the times zero. The name is written last with its NUL, so
  // the buffer must hold file_info_size of the name; callers check that before calling.
  std::memset(info, 0, offsetof(EFI_FILE_INFO, FileName));
  info->Size = file_info_size(node.name.size());
  info->FileSize = node.directory ? 0 : node.file_size();
  // Rounds up to 512-byte units: 513 bytes give 1024, and 0 stays 0.
  info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
  // The directory bit comes from the node's directory flag, since attribute is stored without it
  // by open and set_info.
  info->Attribute = node.attribute | (node.directory ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(info->FileName, node.name.c_str(), (node.name.size() + 1) * sizeof(CHAR16));
}

}  // namespace

// Names compare without regard to ASCII case, as on a FAT volume. The result is null when nothing
// matches.
FileNode *FileNode::child(std::u16string_view wanted) const {
  for (const auto &c : children)
    if (same_name(c->name, wanted)) return c.get();
  return nullptr;
}

FileSystem::FileSystem() {
  // The root has no parent, which stops ".." in resolve and keeps remove from deleting it.
  root_.directory = true;
  volume_.protocol = {.Revision = 0x00010000, .OpenVolume = open_volume_entry};
  volume_.owner = this;
}

FileSystem::~FileSystem() = default;

FileNode &FileSystem::make(std::u16string_view path, bool directory) {
  FileNode *dir = &root_;
  std::vector<std::u16string_view> parts = components(path);
  for (size_t i = 0; i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    FileNode *next = dir->child(parts[i]);
    if (!next) {
      auto node = std::make_unique<FileNode>();
      node->name = parts[i];
      // Missing parents become directories, and the last part takes the requested kind. For
      // \EFI\a.txt, EFI is a directory and a.txt a file. A node that already exists is returned
      // with its kind unchanged.
      node->directory = !last || directory;
      node->parent = dir;
      next = node.get();
      dir->children.push_back(std::move(node));
    }
    dir = next;
  }
  return *dir;
}

FileNode &FileSystem::add_file(std::u16string_view path, std::vector<uint8_t> data) {
  FileNode &node = make(path, false);
  // Adding a path again replaces the contents and keeps the same node, so open handles see the new
  // data.
  node.data = std::move(data);
  return node;
}

FileNode &FileSystem::add_file(std::u16string_view path, std::string_view text) {
  return add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

FileNode &FileSystem::add_directory(std::u16string_view path) { return make(path, true); }

FileNode *FileSystem::find(std::u16string_view path) { return resolve(&root_, path); }

FileNode *FileSystem::resolve(FileNode *from, std::u16string_view path) {
  // A leading backslash starts at the root, whatever directory the handle refers to. An empty path
  // gives the starting node itself.
  FileNode *node = !path.empty() && path[0] == u'\\' ? &root_ : from;
  for (std::u16string_view part : components(path)) {
    if (part == u".") continue;
    if (part == u"..") {
      // At the root, ".." stays where it is.
      if (node->parent) node = node->parent;
      continue;
    }
    // Only a directory can be descended into, so a file in the middle of a path makes the lookup
    // fail.
    if (!node->directory) return nullptr;
    node = node->child(part);
    if (!node) return nullptr;
  }
  return node;
}

EFI_HANDLE FileSystem::install(EFI_HANDLE handle) {
  return current().protocols.install(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume_.protocol);
}

size_t FileSystem::open_handles() const {
  // Counts the handles not yet closed, which lets a test detect a leak.
  return std::count_if(handles_.begin(), handles_.end(), [](const auto &h) { return h->open; });
}

FileSystem::Handle *FileSystem::new_handle(FileNode *node, UINT64 mode) {
  auto h = std::make_unique<Handle>();
  h->protocol = {
      .Revision = EFI_FILE_PROTOCOL_REVISION,
      .Open = open_entry,
      .Close = close_entry,
      .Delete = delete_entry,
      .Read = read_entry,
      .Write = write_entry,
      .GetPosition = get_position_entry,
      .SetPosition = set_position_entry,
      .GetInfo = get_info_entry,
      .SetInfo = set_info_entry,
      .Flush = flush_entry,
      .OpenEx = open_ex_entry,
      .ReadEx = token_entry,
      .WriteEx = token_entry,
      .FlushEx = token_entry,
  };
  h->owner = this;
  h->node = node;
  h->position = 0;
  h->reads = 0;
  h->writes = 0;
  h->flushes = 0;
  h->set_positions = 0;
  h->open = true;
  h->mode = mode;
  // Handles stay in this list after close, so a stale protocol pointer still leads to a live
  // object whose open flag can be checked.
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

bool FileSystem::usable(Handle *h) {
  if (h->open) return true;
  // The caller turns the false result into EFI_INVALID_PARAMETER; the count tells a test that the
  // cause was a closed handle.
  uses_after_close++;
  return false;
}

EFI_STATUS FileSystem::open_volume(EFI_FILE_PROTOCOL **root) {
  if (!root) return EFI_INVALID_PARAMETER;
  if (open_volume_status) return *open_volume_status;
  *root = &new_handle(&root_)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FileSystem::open(Handle *h, EFI_FILE_PROTOCOL **new_handle_out, const CHAR16 *name, UINT64 mode,
                            UINT64 attributes) {
  if (!usable(h) || !new_handle_out || !name) return EFI_INVALID_PARAMETER;
  // The name and mode are logged together before the remaining checks, so the two lists stay in
  // step and include opens that fail.
  opens.emplace_back(name);
  open_modes.push_back(mode);
  constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  if (mode != EFI_FILE_MODE_READ) {
    if (!writable) return EFI_WRITE_PROTECTED;
    // UEFI 2.10 section 13.5.2: the only valid combinations.
    if (mode != kReadWrite && mode != (kReadWrite | EFI_FILE_MODE_CREATE)) return EFI_INVALID_PARAMETER;
  }

  std::u16string_view path = name;
  // Names are relative to the node of h unless they start with a backslash. A node that is found
  // is opened even when the create bit is set.
  FileNode *node = resolve(h->node, path);
  if (!node) {
    if (!(mode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
    size_t sep = path.rfind(u'\\');
    std::u16string_view leaf = sep == std::u16string_view::npos ? path : path.substr(sep + 1);
    // A separator at index 0 is kept, so the parent of \new.txt is the root and not an empty path,
    // which would mean the handle's own node. For dir\new.txt the parent part is dir.
    FileNode *dir = sep == std::u16string_view::npos ? h->node : resolve(h->node, path.substr(0, sep == 0 ? 1 : sep));
    if (!dir || !dir->directory) return EFI_NOT_FOUND;
    // A trailing backslash leaves an empty leaf, which cannot name a new node.
    if (leaf.empty() || leaf == u"." || leaf == u"..") return EFI_INVALID_PARAMETER;
    auto created = std::make_unique<FileNode>();
    created->name = leaf;
    created->directory = attributes & EFI_FILE_DIRECTORY;
    // The directory bit lives in its own field and is masked out here. A new file with the
    // read-only attribute can still be written through this handle, since the read-only test
    // applies to nodes that already existed.
    created->attribute = attributes & ~EFI_FILE_DIRECTORY;
    created->parent = dir;
    node = created.get();
    dir->children.push_back(std::move(created));
  } else if ((mode & EFI_FILE_MODE_WRITE) && (node->attribute & EFI_FILE_READ_ONLY))
    return EFI_ACCESS_DENIED;
  *new_handle_out = &new_handle(node, mode)->protocol;
  return EFI_SUCCESS;
}

// Logs the refusal itself, so callers return at once. On success it logs nothing, and the caller
// adds the entry with the final status.
EFI_STATUS FileSystem::check_writable(Handle *h, FileUpdate::Kind kind) {
  if (h->mode & EFI_FILE_MODE_WRITE) return EFI_SUCCESS;
  updates.push_back({.kind = kind, .node = h->node, .position = h->position, .data = {}, .status = EFI_ACCESS_DENIED});
  return EFI_ACCESS_DENIED;
}

EFI_STATUS FileSystem::write(Handle *h, UINTN *size, const void *buffer) {
  if (!usable(h) || !size) return EFI_INVALID_PARAMETER;
  if (!writable) return EFI_WRITE_PROTECTED;
  if (EFI_STATUS err = check_writable(h, FileUpdate::kWrite); err != EFI_SUCCESS) return err;
  FileNode *node = h->node;
  // Takes the position before the write, so the log shows where the data went.
  FileUpdate update = {.kind = FileUpdate::kWrite, .node = node, .position = h->position, .data = {},
                       .status = EFI_SUCCESS};
  // The first match decides the status. With write_fail_after 2, two writes succeed and the third
  // fails without changing the file or the position.
  if (node->directory)
    update.status = EFI_UNSUPPORTED;
  else if (node->write_status && h->writes >= node->write_fail_after)
    update.status = *node->write_status;
  else if (*size > 0 && !buffer)
    update.status = EFI_INVALID_PARAMETER;
  else {
    // A write_limit below the request makes a short write that still succeeds: a limit of 4 and a
    // request of 10 store 4 bytes and report 4 in *size.
    size_t n = std::min<size_t>(*size, node->write_limit);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (n > 0) update.data.assign(bytes, bytes + n);
    // Writing past the end grows the file; a gap reads as zeros.
    if (h->position + n > node->data.size()) node->data.resize(h->position + n);
    std::copy(update.data.begin(), update.data.end(), node->data.begin() + h->position);
    h->position += n;
    // Failed writes are not counted, so once the limit is reached later writes through this handle
    // keep failing while write_status is set.
    h->writes++;
    *size = n;
  }
  updates.push_back(update);
  return update.status;
}

EFI_STATUS FileSystem::flush(Handle *h) {
  if (!usable(h)) return EFI_INVALID_PARAMETER;
  // On a read-only medium there is nothing to flush; the call succeeds and is not logged.
  if (!writable) return EFI_SUCCESS;
  if (EFI_STATUS err = check_writable(h, FileUpdate::kFlush); err != EFI_SUCCESS) return err;
  const FileNode &node = *h->node;
  // Works like the write counter: flush_fail_after successful flushes per handle come first, and 0
  // fails the very first one.
  EFI_STATUS status = node.flush_status && h->flushes >= node.flush_fail_after ? *node.flush_status : EFI_SUCCESS;
  if (status == EFI_SUCCESS) h->flushes++;
  updates.push_back({.kind = FileUpdate::kFlush, .node = h->node, .position = h->position, .data = {}, .status = status});
  return status;
}

// Directories only rewind; files may be positioned anywhere, the end being all ones.
EFI_STATUS FileSystem::set_position(Handle *h, UINT64 position) {
  if (!usable(h)) return EFI_INVALID_PARAMETER;
  const FileNode &node = *h->node;
  // A set failure returns before the position or the counter changes.
  if (node.set_position_status && h->set_positions >= node.set_position_fail_after) return *node.set_position_status;
  if (node.directory) {
    if (position != 0) return EFI_UNSUPPORTED;
    // For a directory the position is the index of the next child, so zero restarts the listing.
    h->position = 0;
  } else
    h->position = position == UINT64_MAX ? node.data.size() : position;
  h->set_positions++;
  return EFI_SUCCESS;
}

// The size and the attributes may change; the name and the directory bit may not.
EFI_STATUS FileSystem::set_info(Handle *h, const EFI_GUID *type, UINTN size, const void *buffer) {
  if (!writable) return EFI_WRITE_PROTECTED;
  if (!usable(h) || !type) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS err = check_writable(h, FileUpdate::kSetInfo); err != EFI_SUCCESS) return err;
  FileNode *node = h->node;
  EFI_STATUS status = EFI_SUCCESS;
  const auto *info = static_cast<const EFI_FILE_INFO *>(buffer);
  if (!(*type == EFI_FILE_INFO_ID))
    status = EFI_UNSUPPORTED;
  else if (!info || size < file_info_size(0))
    status = EFI_BAD_BUFFER_SIZE;
  else {
    // The name may fill the buffer without a NUL, so its length is bounded by size. FileName
    // starts at byte 80, so a size of 90 allows 5 characters.
    size_t units = (size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
    std::u16string name;
    for (size_t i = 0; i < units && info->FileName[i] != 0; i++) name.push_back(info->FileName[i]);
    // This comparison is exact, unlike a lookup: a change of case alone counts as a rename and is
    // refused.
    if (name != node->name || bool(info->Attribute & EFI_FILE_DIRECTORY) != node->directory)
      status = EFI_ACCESS_DENIED;
    else if (!node->directory && info->FileSize > kMaxAllocation)
      status = EFI_VOLUME_FULL;
    else {
      // A smaller size truncates the file and a larger one adds zeros. The limit above is checked
      // first so that an absurd size does not reach resize. For a directory FileSize is ignored.
      if (!node->directory) node->data.resize(info->FileSize);
      node->attribute = info->Attribute & ~EFI_FILE_DIRECTORY;
    }
  }
  updates.push_back({.kind = FileUpdate::kSetInfo, .node = node, .position = h->position, .data = {}, .status = status});
  return status;
}

// Delete always closes the handle. On a read-only medium, for a handle opened for reading, for the
// root and for a directory that is not empty it deletes nothing (UEFI 2.10 section 13.5.4).
EFI_STATUS FileSystem::remove(Handle *h) {
  if (!usable(h)) return EFI_INVALID_PARAMETER;
  FileNode *node = h->node;
  // Decided before close, though close leaves the node and mode in place. A missing parent
  // identifies the root, and a file has no children to stop it.
  bool may = writable && (h->mode & EFI_FILE_MODE_WRITE) && node->parent && node->children.empty();
  close(h);
  // A read-only medium gives the warning without an entry in updates.
  if (!writable) return EFI_WARN_DELETE_FAILURE;
  EFI_STATUS status = may ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
  updates.push_back({.kind = FileUpdate::kDelete, .node = node, .position = 0, .data = {}, .status = status});
  if (!may) return status;
  auto &siblings = node->parent->children;
  auto it = std::find_if(siblings.begin(), siblings.end(), [node](const auto &c) { return c.get() == node; });
  // The node moves here instead of being destroyed, because other open handles and the logs may
  // still point to it. It must be moved out before erase drops its slot.
  removed_.push_back(std::move(*it));
  siblings.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS FileSystem::close(Handle *h) {
  // Closing twice counts as a use after close and fails.
  if (!usable(h)) return EFI_INVALID_PARAMETER;
  h->open = false;
  return EFI_SUCCESS;
}

EFI_STATUS FileSystem::read(Handle *h, UINTN *size, void *buffer) {
  if (!usable(h) || !size) return EFI_INVALID_PARAMETER;
  // The reported size starts as the requested one and stays so in the log for failures that
  // compute no size.
  FileReadCall call = {.node = h->node, .requested = *size, .reported = *size, .status = EFI_SUCCESS};
  FileNode *node = h->node;

  // Checked ahead of everything else, for files and directories alike: with read_fail_after 1, the
  // first successful read is followed by failures.
  if (node->read_status && h->reads >= node->read_fail_after)
    call.status = *node->read_status;
  else if (node->directory) {
    // The end of a directory is a successful read of zero bytes.
    if (h->position >= node->children.size())
      call.reported = 0;
    else {
      const FileNode &entry = *node->children[h->position];
      size_t need = file_info_size(entry.name.size());
      call.reported = need;
      // The position does not move, so the caller can retry with a buffer of the reported size and
      // get the same entry.
      if (*size < need)
        call.status = EFI_BUFFER_TOO_SMALL;
      else if (!buffer)
        call.status = EFI_INVALID_PARAMETER;
      else {
        fill_info(entry, buffer);
        h->position++;
      }
    }
  } else {
    // A position past the end leaves nothing to read instead of wrapping below zero.
    uint64_t left = h->position < node->data.size() ? node->data.size() - h->position : 0;
    // The smallest of the three wins: at position 8 of a 10-byte file, a request for 100 bytes
    // gives 2, or 1 with a read_limit of 1.
    size_t n = std::min<uint64_t>({*size, left, node->read_limit});
    if (n > 0 && !buffer)
      call.status = EFI_INVALID_PARAMETER;
    else {
      if (n > 0) std::memcpy(buffer, node->data.data() + h->position, n);
      h->position += n;
      call.reported = n;
    }
  }

  if (call.status == EFI_SUCCESS) h->reads++;
  // The caller's size changes on success and when the buffer is too small; with other errors it
  // keeps its value.
  if (call.status == EFI_SUCCESS || call.status == EFI_BUFFER_TOO_SMALL) *size = call.reported;
  reads.push_back(call);
  return call.status;
}

EFI_STATUS FileSystem::get_info(Handle *h, const EFI_GUID *type, UINTN *size, void *buffer) {
  if (!usable(h) || !type || !size) return EFI_INVALID_PARAMETER;
  // Logged before the type is checked, so a test can see both the size probe and the call that
  // follows it.
  info_requests.push_back(*size);
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const FileNode &node = *h->node;
  if (node.info_status) return *node.info_status;

  size_t need = file_info_size(node.name.size());
  // Tested before the buffer, so the usual probe with size 0 and a null buffer learns the needed
  // size instead of failing as invalid.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  fill_info(node, buffer);
  *size = need;
  return EFI_SUCCESS;
}

}  // namespace fake
