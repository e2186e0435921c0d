// Addons: small PE images on the ESP that carry extra command-line text, device trees, initrds and
// microcode in the same named sections as the unified image. Each one is loaded through LoadImage,
// so that the firmware (or shim, under Secure Boot) verifies it, never started, and unloaded once
// its sections are copied.
#pragma once

#include <stddef.h>

#include "efi/media/device-path.h"
#include "efi/protocols.h"

namespace stub {

// One device tree, initrd or microcode blob of an addon. Both pointers are pool memory the record
// owns.
struct named_addon {
  CHAR16 *file_name;  // the directory-entry name, not the path
  void *blob;         // a copy of the section's content
  size_t blob_size;   // the section's memory size
};
static_assert(sizeof(size_t) == 8, "blob_size is a 64-bit count");

// Frees every record's file_name and blob (clearing them), then the array. A NULL array is allowed
// only with n of 0.
void named_addon_free_many(named_addon *addons, size_t n);

// The global addon directory on the stub's volume.
inline constexpr const CHAR16 *kGlobalAddonsDirectory = u"\\loader\\addons";

// Loads every "*.addon.efi" of the directory prefix on the stub's volume, in ascending UTF-16 order
// of the names, and appends what they carry to the outputs, none of which is reset: the
// command-line texts, each sanitised, joined by single spaces onto *cmdline; one record per addon to
// the device-tree (".dtbauto" when one suits this machine, else ".dtb"), initrd and microcode
// lists. uname is the image's own release text or NULL; an addon whose ".uname" differs is passed
// over. A missing file system or directory adds nothing and succeeds; any other failure to list the
// directory, to build an addon's path or to reach a loaded addon returns its status, and what was
// collected before stays in the outputs. An addon that fails to load or carries nothing usable is
// logged and passed over.
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                       const char *uname, CHAR16 **cmdline, named_addon **devicetree_addons,
                       size_t *n_devicetree_addons, named_addon **initrd_addons, size_t *n_initrd_addons,
                       named_addon **ucode_addons, size_t *n_ucode_addons);

// The path of the file called file on the volume of device, in new memory: the device's own path up
// to its end, one file-path node holding file, the end node. The device's path as HandleProtocol
// reports it on failure; EFI_INVALID_PARAMETER when file is too long for one node.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret);

// Everything the main flow collects from addons; it owns all of it (addon_results_free).
struct addon_results {
  CHAR16 *cmdline;  // NULL when no addon carried ".cmdline"
  named_addon *devicetree_addons;
  size_t n_devicetree_addons;
  named_addon *initrd_addons;
  size_t n_initrd_addons;
  named_addon *ucode_addons;
  size_t n_ucode_addons;
};

// The global addons, then those of the image's own side directory (its path followed by
// ".extra.d"), into results, which starts zeroed. A directory that fails is logged and the other
// one is still read; what it gave before the failure is kept.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     addon_results *results);

// Frees all of results and zeroes it.
void addon_results_free(addon_results *results);

}  // namespace stub
