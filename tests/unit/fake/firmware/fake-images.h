// The fake firmware's image services. LoadImage records its arguments and, unless a hook refuses,
// makes a handle with a loaded-image record over the source buffer (or over the file a hook reads
// for a load by device path); StartImage runs a hook that sees
// the LoadOptions the caller set and returns a configured status; UnloadImage removes the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocols.h"

namespace fake {

struct LoadImageCall {
  bool boot_policy;
  EFI_HANDLE parent;
  std::vector<uint8_t> device_path;  // copied up to and including the end node; empty for NULL
  const EFI_DEVICE_PATH_PROTOCOL *device_path_pointer;  // the caller's own, for identity checks
  const void *source;
  size_t size;
  EFI_STATUS status;  // what the call returned
  EFI_HANDLE image;   // the new handle, or nullptr
};

struct StartImageCall {
  EFI_HANDLE image;
  std::vector<uint8_t> load_options;  // LoadOptionsSize bytes at LoadOptions when started
  EFI_STATUS status;

  // The options as UTF-16 text, up to the first NUL.
  std::u16string load_options_text() const;
};

class Images {
 public:
  Images() = default;
  Images(const Images &) = delete;
  Images &operator=(const Images &) = delete;

  std::vector<LoadImageCall> load_calls;
  std::vector<StartImageCall> start_calls;
  std::vector<EFI_HANDLE> unload_calls;

  // Decides LoadImage's status; EFI_SUCCESS makes the image. Without a hook LoadImage succeeds for a
  // source buffer and fails with EFI_NOT_FOUND without one. An unknown parent handle is refused.
  std::function<EFI_STATUS(const LoadImageCall &)> on_load;
  // For LoadImage by device path (no source buffer), once on_load (when set) has accepted: puts the
  // file the path names into *content. The loaded image then lies over the fake's own copy of it
  // (ImageBase, ImageSize) until UnloadImage, as firmware loads a file into memory of its own; a
  // failure is LoadImage's status.
  std::function<EFI_STATUS(const LoadImageCall &, std::vector<uint8_t> *content)> on_load_from_path;
  // Firmware whose verification defers instead of denying: a LoadImage that answers
  // EFI_SECURITY_VIOLATION has still loaded the image and made its handle (UEFI 2.10 section 7.4),
  // which the caller has to unload.
  bool security_violation_makes_handle = false;
  // Runs inside StartImage, before it returns start_status.
  std::function<void(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &)> on_start;
  EFI_STATUS start_status = EFI_SUCCESS;
  std::function<void(EFI_HANDLE)> on_unload;

  // An image already running (the stub itself, say): a new handle with a loaded-image record over
  // base and size, which the test may then adjust through loaded_image().
  EFI_HANDLE add_loaded_image(void *base, size_t size);
  // The loaded-image record of an image this fake made, or nullptr.
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image) const;
  size_t live_count() const { return images_.size(); }

  EFI_STATUS load(bool boot_policy, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path, void *source,
                  size_t size, EFI_HANDLE *image);
  EFI_STATUS start(EFI_HANDLE image);
  EFI_STATUS unload(EFI_HANDLE image);

 private:
  struct Image {
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    std::vector<uint8_t> file_path;
    std::vector<uint8_t> content;  // what on_load_from_path read, when the image lies over it
  };
  EFI_HANDLE make(void *base, size_t size, EFI_HANDLE parent, std::vector<uint8_t> file_path,
                  std::vector<uint8_t> content = {});
  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
};

}  // namespace fake
