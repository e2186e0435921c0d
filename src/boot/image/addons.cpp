#include "boot/image/addons.h"

#include "boot/flow/cmdline.h"
#include "boot/files/device-path-util.h"
#include "boot/files/file.h"
#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/image/pe.h"
#include "boot/trust/secure-boot.h"
#include "boot/trust/security-override.h"
#include "boot/core/string.h"
#include "boot/core/util.h"
#include "efi/security/shim.h"

namespace stub {

namespace {

constexpr const CHAR16 *kAddonSuffix = u".addon.efi";
constexpr size_t kAddonNameMax = 255;
// The name list grows by this many pointers at a time.
constexpr size_t kNameListStep = 16;

// Where load_addons appends; every member points at the caller's variable.
struct AddonOutputs {
  CHAR16 **cmdline;
  named_addon **devicetrees;
  size_t *n_devicetrees;
  named_addon **initrds;
  size_t *n_initrds;
  named_addon **ucodes;
  size_t *n_ucodes;
};

// The length of a directory entry's name when the entry names an addon to load, else 0. The name
// is read no further than the entry buffer reaches: one without a NUL inside it is not taken.
size_t addon_name_length(const EFI_FILE_INFO *entry, size_t entry_buffer_size) {
  constexpr size_t kNameOffset = offsetof(EFI_FILE_INFO, FileName);
  if (entry_buffer_size < kNameOffset + sizeof(CHAR16)) return 0;
  if (entry->Attribute & EFI_FILE_DIRECTORY) return 0;

  size_t units = (entry_buffer_size - kNameOffset) / sizeof(CHAR16);
  const CHAR16 *name = entry->FileName;
  size_t n = strnlen16(name, units);
  if (n == units || n > kAddonNameMax) return 0;
  if (name[0] == u'.') return 0;
  for (size_t i = 0; i < n; i++)
    if (name[i] > 0x7F) return 0;
  return endswith_no_case(name, kAddonSuffix) ? n : 0;
}

// Appends a copy of name to the NULL-terminated list of *n names, which has room for *allocated
// pointers.
EFI_STATUS name_list_append(CHAR16 ***list, size_t *n, size_t *allocated, const CHAR16 *name, size_t length) {
  if (*allocated - *n < 2) {  // one more name and the NULL
    size_t count = *n, bytes;
    if (!INC_SAFE(&count, kNameListStep) || __builtin_mul_overflow(count, sizeof(CHAR16 *), &bytes))
      return log_error(EFI_OUT_OF_RESOURCES, "Out of memory.");
    auto **grown = static_cast<CHAR16 **>(xmalloc(bytes));
    if (*n > 0) memcpy(grown, *list, *n * sizeof(CHAR16 *));
    free(*list);
    *list = grown;
    *allocated = count;
  }
  (*list)[(*n)++] = xstrndup16(name, length);
  (*list)[*n] = nullptr;
  return EFI_SUCCESS;
}

// The names of the addons in the directory prefix below root, unsorted, as a NULL-terminated list
// in *ret (NULL when there are none; freed by the caller either way). A missing directory has none.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *prefix, CHAR16 ***ret, size_t *ret_n) {
  ASSERT(root);
  EFI_FILE_PROTOCOL *dir;
  EFI_STATUS err = open_directory(root, prefix, &dir);
  if (err == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return log_error(err, "Failed to open addons directory '%ls': %m", prefix);
  ScopeExit close_dir([dir] { dir->Close(dir); });

  EFI_FILE_INFO *entry = nullptr;
  size_t entry_size = 0;
  ScopeExit free_entry([&entry] { free(entry); });
  size_t allocated = 0;
  for (;;) {
    err = readdir(dir, &entry, &entry_size);
    if (err != EFI_SUCCESS) return log_error(err, "Failed to read addons directory of loaded image: %m");
    if (!entry) break;

    size_t length = addon_name_length(entry, entry_size);
    if (length == 0) continue;
    err = name_list_append(ret, ret_n, &allocated, entry->FileName, length);
    if (err != EFI_SUCCESS) return err;
  }
  return EFI_SUCCESS;
}

// LoadImage from the file at dp. Shim knows keys (its own and the machine owner's) that the
// firmware's database may lack, so under Secure Boot its verdict is asked first when it is there.
EFI_STATUS load_addon_image(EFI_HANDLE stub_image, EFI_DEVICE_PATH_PROTOCOL *dp, EFI_HANDLE *ret_image) {
  void *shim_lock;
  bool with_shim = BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, &shim_lock) == EFI_SUCCESS && secure_boot_is_on();
  if (with_shim) hook_security_protocols(shim_lock_validator, nullptr);
  EFI_STATUS err = BS->LoadImage(FALSE, stub_image, dp, nullptr, 0, ret_image);
  if (with_shim) unhook_security_protocols();
  return err;
}

const uint8_t *section_bytes(const EFI_LOADED_IMAGE_PROTOCOL *image, const section_vector &section) {
  return static_cast<const uint8_t *>(image->ImageBase) + section.memory_offset;
}

// The addon's ".uname" is compared with the image's release over the section's bytes, ending early
// where both hold a NUL: a section without a NUL that holds the start of the release passes.
bool uname_matches(const char *uname, const uint8_t *addon_uname, size_t size) {
  return strncmp8(uname, reinterpret_cast<const char *>(addon_uname), size) == 0;
}

void named_addon_append(named_addon **list, size_t *n, const CHAR16 *file_name, const uint8_t *data, size_t size) {
  auto *grown = xnew<named_addon>(*n + 1);
  if (*n > 0) memcpy(grown, *list, *n * sizeof(named_addon));
  free(*list);

  void *blob = xmalloc(size);
  memcpy(blob, data, size);
  grown[*n] = {.file_name = xstrndup16(file_name, strlen16(file_name)), .blob = blob, .blob_size = size};
  *list = grown;
  (*n)++;
}

// *cmdline, a space unless it is empty, and text; with no *cmdline, text alone.
void append_addon_cmdline(CHAR16 **cmdline, CHAR16 *text) {
  sanitize_cmdline(text);
  if (!*cmdline) {
    *cmdline = text;
    return;
  }
  CHAR16 *joined = xasprintf("%ls%ls%ls", *cmdline, (*cmdline)[0] != 0 ? u" " : u"", text);
  free(*cmdline);
  free(text);
  *cmdline = joined;
}

// Takes the sections of one loaded addon into the outputs, or logs why it is passed over.
void take_addon(const EFI_LOADED_IMAGE_PROTOCOL *addon, const CHAR16 *name, const char *uname,
                const AddonOutputs &out) {
  section_vector sections[_SECTION_MAX] = {};
  EFI_STATUS err = pe_memory_locate_sections(addon->ImageBase, known_section_names, sections);
  bool usable = err == EFI_SUCCESS &&
                (section_present(sections[SECTION_CMDLINE]) || section_present(sections[SECTION_DTB]) ||
                 section_present(sections[SECTION_DTBAUTO]) || section_present(sections[SECTION_INITRD]) ||
                 section_present(sections[SECTION_UCODE]));
  if (!usable) {
    log_error(err == EFI_SUCCESS ? EFI_NOT_FOUND : err,
              "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m", name);
    return;
  }
  if (section_present(sections[SECTION_TAVIK])) {
    log_error(EFI_INVALID_PARAMETER, "%ls is a UKI, not an addon, ignoring.", name);
    return;
  }
  const section_vector &addon_uname = sections[SECTION_UNAME];
  if (uname && section_present(addon_uname) &&
      !uname_matches(uname, section_bytes(addon, addon_uname), addon_uname.memory_size)) {
    log_error(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and UKI, ignoring", name);
    return;
  }

  if (section_present(sections[SECTION_CMDLINE]))
    append_addon_cmdline(out.cmdline, pe_section_to_str16(addon, sections[SECTION_CMDLINE]));

  // A ".dtbauto" is only found when it suits this machine, and then it wins over ".dtb".
  const section_vector &dt =
      section_present(sections[SECTION_DTBAUTO]) ? sections[SECTION_DTBAUTO] : sections[SECTION_DTB];
  if (section_present(dt))
    named_addon_append(out.devicetrees, out.n_devicetrees, name, section_bytes(addon, dt), dt.memory_size);

  const section_vector &initrd = sections[SECTION_INITRD];
  if (section_present(initrd))
    named_addon_append(out.initrds, out.n_initrds, name, section_bytes(addon, initrd), initrd.memory_size);

  const section_vector &ucode = sections[SECTION_UCODE];
  if (section_present(ucode))
    named_addon_append(out.ucodes, out.n_ucodes, name, section_bytes(addon, ucode), ucode.memory_size);
}

// One addon: EFI_SUCCESS when it was taken and when it was passed over; any other status ends the
// directory.
EFI_STATUS load_one_addon(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                          const CHAR16 *name, const char *uname, const AddonOutputs &out) {
  PoolPtr<CHAR16> path(xasprintf("%ls\\%ls", prefix, name));
  EFI_DEVICE_PATH_PROTOCOL *dp;
  EFI_STATUS err = make_file_device_path(loaded_image->DeviceHandle, path.get(), &dp);
  if (err != EFI_SUCCESS) return log_error(err, "Error making device path for %ls: %m", path.get());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> owned_dp(dp);

  EFI_HANDLE image = nullptr;
  err = load_addon_image(stub_image, dp, &image);
  if (err != EFI_SUCCESS) {
    // With EFI_SECURITY_VIOLATION the firmware has loaded the image and made its handle, only
    // refusing to start it (UEFI 2.10 section 7.4): it is ours to unload.
    if (image) BS->UnloadImage(image);
    log_error(err, "Failed to read '%ls' from '%ls', ignoring: %m", name, path.get());
    return EFI_SUCCESS;
  }
  // Its sections live on only as the copies taken below.
  ScopeExit unload([image] { BS->UnloadImage(image); });

  EFI_LOADED_IMAGE_PROTOCOL *addon;
  err = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&addon));
  if (err != EFI_SUCCESS) return log_error(err, "Failed to find protocol in %ls: %m", name);

  take_addon(addon, name, uname, out);
  return EFI_SUCCESS;
}

}  // namespace

void named_addon_free_many(named_addon *a, size_t n) {
  ASSERT(a || n == 0);
  for (size_t i = 0; i < n; i++) {
    free(a[i].file_name);
    free(a[i].blob);
    a[i].file_name = nullptr;
    a[i].blob = nullptr;
    a[i].blob_size = 0;
  }
  free(a);
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret) {
  ASSERT(file);
  ASSERT(ret);
  EFI_DEVICE_PATH_PROTOCOL *dp;
  EFI_STATUS err = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp));
  if (err != EFI_SUCCESS) return err;

  // The node's 16-bit Length covers its header, the path and the NUL; a longer path would wrap it.
  size_t units = strlen16(file) + 1;
  if (units > (UINT16_MAX - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  size_t length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + units * sizeof(CHAR16);
  PoolPtr<uint8_t> node(static_cast<uint8_t *>(xmalloc(length)));
  const EFI_DEVICE_PATH_PROTOCOL header = {
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {static_cast<UINT8>(length & 0xFF), static_cast<UINT8>(length >> 8)}};
  memcpy(node.get(), &header, sizeof(header));
  memcpy(node.get() + sizeof(header), file, units * sizeof(CHAR16));

  const EFI_DEVICE_PATH_PROTOCOL *end = dp;
  while (!device_path_is_end(end)) end = device_path_next_node(end);
  *ret = device_path_replace_node(dp, end, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node.get()));
  return EFI_SUCCESS;
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                       const char *uname, CHAR16 **cmdline, named_addon **devicetree_addons,
                       size_t *n_devicetree_addons, named_addon **initrd_addons, size_t *n_initrd_addons,
                       named_addon **ucode_addons, size_t *n_ucode_addons) {
  ASSERT(stub_image);
  ASSERT(loaded_image);
  ASSERT(prefix);
  ASSERT(cmdline);
  ASSERT(devicetree_addons && n_devicetree_addons);
  ASSERT(initrd_addons && n_initrd_addons);
  ASSERT(ucode_addons && n_ucode_addons);
  const AddonOutputs out = {cmdline,       devicetree_addons, n_devicetree_addons, initrd_addons,
                            n_initrd_addons, ucode_addons,     n_ucode_addons};

  if (!loaded_image->DeviceHandle) return EFI_SUCCESS;
  EFI_FILE_PROTOCOL *root;
  EFI_STATUS err = open_volume(loaded_image->DeviceHandle, &root);
  if (err == EFI_UNSUPPORTED) return EFI_SUCCESS;  // no file system on the stub's device
  if (err != EFI_SUCCESS) return log_error(err, "Unable to open root directory: %m");
  ScopeExit close_root([root] { root->Close(root); });

  CHAR16 **names = nullptr;
  size_t n_names = 0;
  ScopeExit free_names([&names] { string_array_free(names); });
  err = load_addons_from_dir(root, prefix, &names, &n_names);
  if (err != EFI_SUCCESS) return err;
  if (n_names == 0) return EFI_SUCCESS;

  sort_pointer_array(names, n_names, strcmp16);
  for (size_t i = 0; i < n_names; i++) {
    err = load_one_addon(stub_image, loaded_image, prefix, names[i], uname, out);
    if (err != EFI_SUCCESS) return err;
  }
  return EFI_SUCCESS;
}

void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     addon_results *results) {
  ASSERT(results);
  addon_results &r = *results;
  EFI_STATUS err = load_addons(stub_image, loaded_image, kGlobalAddonsDirectory, uname, &r.cmdline,
                               &r.devicetree_addons, &r.n_devicetree_addons, &r.initrd_addons, &r.n_initrd_addons,
                               &r.ucode_addons, &r.n_ucode_addons);
  if (err != EFI_SUCCESS) log_error(err, "Error loading global addons, ignoring: %m");

  PoolPtr<CHAR16> extra_dir(extra_dir_of_image(loaded_image->FilePath));
  if (!extra_dir) return;
  err = load_addons(stub_image, loaded_image, extra_dir.get(), uname, &r.cmdline, &r.devicetree_addons,
                    &r.n_devicetree_addons, &r.initrd_addons, &r.n_initrd_addons, &r.ucode_addons,
                    &r.n_ucode_addons);
  if (err != EFI_SUCCESS) log_error(err, "Error loading UKI-specific addons, ignoring: %m");
}

void addon_results_free(addon_results *results) {
  ASSERT(results);
  named_addon_free_many(results->ucode_addons, results->n_ucode_addons);
  named_addon_free_many(results->initrd_addons, results->n_initrd_addons);
  named_addon_free_many(results->devicetree_addons, results->n_devicetree_addons);
  free(results->cmdline);
  *results = {};
}

}  // namespace stub
