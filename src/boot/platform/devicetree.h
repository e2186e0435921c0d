// Device trees for the kernel: the stub hands a flattened tree over in the configuration table under
// EFI_DTB_TABLE_GUID. The tree comes from the image (".dtbauto", else ".dtb") or from device-tree
// addons, each installation replacing the one before; the firmware's fix-up protocol completes a
// tree in place before it is installed, and the last installation is undone if the kernel returns.
//
// Also the two readers that choosing a ".dtbauto" needs: the root node's "compatible" string and
// the comparison of a candidate tree with a wanted one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/image/addons.h"
#include "boot/image/pe.h"
#include "efi/tables/devicetree.h"
#include "efi/protocols.h"

namespace stub {

// One per run, zeroed at first. Every installation overwrites all three fields, and only after its
// pages are allocated; so the pages of an earlier installation stay allocated for the rest of the
// boot, and only the last installation is undone.
struct devicetree_state {
  EFI_PHYSICAL_ADDRESS address;  // the pages that hold the installed tree
  uint64_t n_pages;              // 4 KiB pages at address; 0 means nothing to undo
  void *previous_table;          // the EFI_DTB_TABLE_GUID table before the installation, or NULL
};

// Tag of the PCR 12 event of a device-tree addon.
inline constexpr uint32_t kDevicetreeAddonEventTag = 0x6C46F751;

// ceil(size / 4096) pages of EfiACPIReclaimMemory into state->address and n_pages; on failure the
// state is unchanged.
EFI_STATUS devicetree_allocate(devicetree_state *state, size_t size);

// The root node's first "compatible" string, inside the tree itself, or NULL when the tree is
// unusable or its root has no such property before its first child. Reads the 40-byte header and
// then nothing outside the header's totalsize.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS when the tree's root compatible is compatible, EFI_NOT_FOUND when it differs,
// EFI_INVALID_PARAMETER when the dtb_size bytes at dtb are no usable tree.
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compatible);

// Copies the tree into new pages, lets the fix-up protocol (when there is one) complete it there and
// installs it. After a failure past the allocation the state names the new pages, which
// devicetree_restore frees; the table that was installed before stays installed.
EFI_STATUS devicetree_install_from_memory(devicetree_state *state, const void *dtb_buffer, size_t dtb_length);

// Puts the table of before the last installation back and, only when that worked, frees the last
// installation's pages. Nothing when nothing was installed.
void devicetree_restore(devicetree_state *state);

// The image's ".dtbauto", else its ".dtb", when present; a failure is logged and the boot goes on.
// sections is the run's vector of _SECTION_MAX entries.
void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                                 devicetree_state *state);

// Installs and then measures (PCR 12, tagged event) each device-tree addon in array order, folding
// each measured result into *parameters_measured (the -1/0/1 flag of the main flow). An addon that
// fails to install is logged, not measured, and the next one follows. A failed measurement is logged
// and ends the walk: the addon stays installed, so the flag records it as not measured.
void install_addon_devicetrees(devicetree_state *state, const named_addon *addons, size_t n_addons,
                               int *parameters_measured);

}  // namespace stub
