/*
 * Implements LoadImage, StartImage and UnloadImage on top of the protocol database: an image is a
 * handle carrying a loaded-image record. The entry points forward to the live fake's Images, whose
 * hooks choose the outcomes. Each Image owns its record, its copy of the device path and any
 * content read for it, so pointers to these hold until the image is unloaded. A caller's source
 * buffer is not copied and has to outlive the image.
 */
#include "fake/firmware/fake-images.h"

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

EFI_STATUS EFIAPI load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *source,
                             UINTN size, EFI_HANDLE *image) {
  return current().images.load(boot_policy, parent, path, source, size, image);
}

// No exit data is ever produced, so both outputs are cleared up front, even when the handle turns
// out to be unknown.
EFI_STATUS EFIAPI start_image(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data) {
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  return current().images.start(image);
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE image) { return current().images.unload(image); }

}  // namespace

void install_image_services(EFI_BOOT_SERVICES &bs) {
  bs.LoadImage = load_image;
  bs.StartImage = start_image;
  bs.UnloadImage = unload_image;
}

std::u16string StartImageCall::load_options_text() const {
  std::u16string text;
  // Joins byte pairs with the low byte first. The i + 1 bound drops an odd last byte: 41 00 42 00
  // 43 gives "AB", and so does 41 00 42 00 00 00, which stops at the NUL.
  for (size_t i = 0; i + 1 < load_options.size(); i += 2) {
    auto c = static_cast<char16_t>(load_options[i] | (load_options[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

EFI_HANDLE Images::make(void *base, size_t size, EFI_HANDLE parent, std::vector<uint8_t> file_path,
                        std::vector<uint8_t> content) {
  Firmware &fw = current();
  auto image = std::make_unique<Image>();
  image->file_path = std::move(file_path);
  // Content replaces the given base and size. When it is empty they stand, so a load by path that
  // a hook accepted without content has a null ImageBase.
  if (!content.empty()) {
    image->content = std::move(content);
    base = image->content.data();
    size = image->content.size();
  }
  image->loaded = {
      .Revision = 0x1000,
      .ParentHandle = parent,
      .SystemTable = &fw.system_table,
      .DeviceHandle = nullptr,
      .FilePath = image->file_path.empty() ? nullptr
                                           : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->file_path.data()),
      .Reserved = nullptr,
      .LoadOptionsSize = 0,
      .LoadOptions = nullptr,
      .ImageBase = base,
      .ImageSize = size,
      .ImageCodeType = EfiLoaderCode,
      .ImageDataType = EfiLoaderData,
      .Unload = nullptr,
  };
  // The database is given the address of the record inside the heap-allocated Image. Moving the
  // unique_ptr into the map afterwards does not move the Image itself.
  EFI_HANDLE handle = fw.protocols.install(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->loaded);
  images_[handle] = std::move(image);
  return handle;
}

EFI_HANDLE Images::add_loaded_image(void *base, size_t size) { return make(base, size, nullptr, {}); }

EFI_LOADED_IMAGE_PROTOCOL *Images::loaded_image(EFI_HANDLE image) const {
  auto it = images_.find(image);
  return it == images_.end() ? nullptr : &it->second->loaded;
}

// The parent must be a known handle (firmware also wants it to be an image; tests often pass a bare
// handle). Without a source buffer the image comes from the device path, which the fake has no files
// for: on_load_from_path reads it, or a hook accepts it without content.
EFI_STATUS Images::load(bool boot_policy, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL *path, void *source,
                        size_t size, EFI_HANDLE *image) {
  // Hooks see the call with status EFI_SUCCESS and a null image, since neither is decided yet.
  LoadImageCall call = {.boot_policy = boot_policy, .parent = parent, .device_path = device_path_bytes(path),
                        .device_path_pointer = path,
                        .source = source, .size = size, .status = EFI_SUCCESS, .image = nullptr};
  std::vector<uint8_t> content;
  bool makes = false;
  if (!image || !current().protocols.valid(parent))
    call.status = EFI_INVALID_PARAMETER;
  else {
    // An on_load hook decides alone, even without a source buffer; the EFI_NOT_FOUND default
    // applies only when neither hook could supply the image.
    if (on_load)
      call.status = on_load(call);
    else if (!source && !on_load_from_path)
      call.status = EFI_NOT_FOUND;
    // A deferred security violation makes the handle and still returns EFI_SECURITY_VIOLATION, so
    // the status alone does not tell whether there is an image to unload.
    makes = call.status == EFI_SUCCESS || (call.status == EFI_SECURITY_VIOLATION && security_violation_makes_handle);
    if (makes && !source && on_load_from_path) {
      // A failed read overrides the status chosen so far, including a security violation, and no
      // handle is made.
      EFI_STATUS read = on_load_from_path(call, &content);
      if (read != EFI_SUCCESS) {
        call.status = read;
        makes = false;
      }
    }
  }
  if (makes) {
    call.image = make(source, size, parent, call.device_path, std::move(content));
    *image = call.image;
  }
  // Refused calls are recorded too; for them *image is left untouched.
  load_calls.push_back(call);
  return call.status;
}

// The options are copied before on_start runs, so the record shows what the caller passed even if
// the hook changes them. start_status is read afterwards, so the hook can still set it. If the
// hook throws, the call is not recorded.
EFI_STATUS Images::start(EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = loaded_image(image);
  if (!loaded) return EFI_INVALID_PARAMETER;
  StartImageCall call = {.image = image, .load_options = {}, .status = EFI_SUCCESS};
  if (loaded->LoadOptions) {
    const auto *p = static_cast<const uint8_t *>(loaded->LoadOptions);
    call.load_options.assign(p, p + loaded->LoadOptionsSize);
  }
  if (on_start) on_start(image, *loaded);
  call.status = start_status;
  start_calls.push_back(call);
  return call.status;
}

EFI_STATUS Images::unload(EFI_HANDLE image) {
  auto it = images_.find(image);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  unload_calls.push_back(image);
  if (on_unload) on_unload(image);
  // The protocol goes first, because the database points at the record that erasing the Image
  // destroys.
  current().protocols.uninstall(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  images_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace fake
