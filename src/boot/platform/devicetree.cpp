#include "boot/platform/devicetree.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/trust/measure.h"
#include "boot/core/memory.h"
#include "boot/core/util.h"

namespace stub {

namespace {

constexpr size_t kPageSize = 4096;
constexpr UINT32 kFixupFlags = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;
constexpr char kCompatible[] = "compatible";  // 10 characters and the NUL

// Trees are 4-byte aligned, so their cells can be read in place.
uint32_t be32(const void *p) { return __builtin_bswap32(*static_cast<const uint32_t *>(p)); }

// Byte-wise, up to the NUL of either.
bool str8_equal(const char *a, const char *b) {
  for (;; a++, b++) {
    if (*a != *b) return false;
    if (*a == '\0') return true;
  }
}

uint64_t pages_for(size_t size) { return size / kPageSize + (size % kPageSize != 0); }

// The table under EFI_DTB_TABLE_GUID now, or NULL when there is none.
void *current_dtb_table() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == EFI_DTB_TABLE_GUID) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// The fix-up protocol's work on the tree at state's pages, with the one move to larger pages it may
// ask for. The state always names the pages that hold the tree.
EFI_STATUS fixup_devicetree(devicetree_state *state, size_t dtb_length) {
  EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&fixup));
  if (err != EFI_SUCCESS || !fixup) return EFI_SUCCESS;  // no fix-ups on this firmware

  UINTN size = state->n_pages * kPageSize;
  err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->address), &size, kFixupFlags);
  if (err != EFI_BUFFER_TOO_SMALL) return err;

  const EFI_PHYSICAL_ADDRESS old_address = state->address;
  const uint64_t old_n_pages = state->n_pages;
  // The copy below needs room for the tree as it came, whatever size the protocol asked for.
  err = devicetree_allocate(state, max(static_cast<size_t>(size), dtb_length));
  if (err != EFI_SUCCESS) return err;
  memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->address), PHYSICAL_ADDRESS_TO_POINTER(old_address), dtb_length);
  err = BS->FreePages(old_address, old_n_pages);
  if (err != EFI_SUCCESS) return err;

  size = state->n_pages * kPageSize;
  return fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->address), &size, kFixupFlags);
}

}  // namespace

EFI_STATUS devicetree_allocate(devicetree_state *state, size_t size) {
  ASSERT(state);
  const uint64_t n_pages = pages_for(size);
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &address);
  if (err != EFI_SUCCESS) return err;
  state->address = address;
  state->n_pages = n_pages;
  return EFI_SUCCESS;
}

const char *devicetree_get_compatible(const void *dtb) {
  ASSERT(dtb);
  const uintptr_t base = reinterpret_cast<uintptr_t>(dtb);
  if (base % 4 != 0) return nullptr;

  const auto *header = static_cast<const FdtHeader *>(dtb);
  if (be32(&header->magic) != FDT_MAGIC) return nullptr;

  const uint32_t total_size = be32(&header->totalsize);
  uintptr_t end;
  if (__builtin_add_overflow(base, uintptr_t{total_size}, &end)) return nullptr;

  const uint32_t strings_offset = be32(&header->off_dt_strings);
  const uint32_t strings_size = be32(&header->size_dt_strings);
  uint32_t strings_end;
  if (__builtin_add_overflow(strings_offset, strings_size, &strings_end) || strings_end > total_size) return nullptr;

  const uint32_t struct_offset = be32(&header->off_dt_struct);
  const uint32_t struct_size = be32(&header->size_dt_struct);
  uint32_t struct_end;
  if (struct_offset % 4 != 0 || struct_size % 4 != 0) return nullptr;
  if (__builtin_add_overflow(struct_offset, struct_size, &struct_end) || struct_end > strings_offset) return nullptr;

  const auto *bytes = static_cast<const uint8_t *>(dtb);
  const auto *cells = reinterpret_cast<const uint32_t *>(bytes + struct_offset);
  const char *strings = reinterpret_cast<const char *>(bytes + strings_offset);
  const uint64_t n_cells = struct_size / 4;

  for (uint64_t i = 0; i < n_cells;) {
    switch (be32(&cells[i])) {
      case FDT_BEGIN_NODE:
        // Only the root node's name is empty: a child ends the search.
        if (i + 1 >= n_cells || cells[i + 1] != 0) return nullptr;
        i += 2;
        break;

      case FDT_NOP:
        i++;
        break;

      case FDT_PROP: {
        if (i + 3 >= n_cells) return nullptr;
        const uint32_t length = be32(&cells[i + 1]);
        const uint32_t name_offset = be32(&cells[i + 2]);
        const uint64_t value_cells = length / 4 + (length % 4 != 0);
        if (uint64_t{name_offset} + 10 < strings_size &&
            memcmp(strings + name_offset, kCompatible, sizeof(kCompatible)) == 0) {
          const char *value = reinterpret_cast<const char *>(&cells[i + 3]);
          if (length == 0 || i + 3 + value_cells > n_cells || value[length - 1] != '\0') return nullptr;
          return value;
        }
        i += 3 + value_cells;
        break;
      }

      default:
        return nullptr;
    }
  }
  return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compatible) {
  ASSERT(dtb);
  ASSERT(compatible);
  if (reinterpret_cast<uintptr_t>(dtb) % 4 != 0) return EFI_INVALID_PARAMETER;
  if (dtb_size < sizeof(FdtHeader)) return EFI_INVALID_PARAMETER;
  if (dtb_size < be32(&static_cast<const FdtHeader *>(dtb)->totalsize)) return EFI_INVALID_PARAMETER;

  const char *root_compatible = devicetree_get_compatible(dtb);
  if (!root_compatible) return EFI_INVALID_PARAMETER;
  return str8_equal(root_compatible, compatible) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_install_from_memory(devicetree_state *state, const void *dtb_buffer, size_t dtb_length) {
  ASSERT(state);
  ASSERT(dtb_buffer && dtb_length > 0);

  // The state is rewritten only once the new pages exist: until then it still names the tree that
  // is installed, whose pages a restore must leave alone.
  void *previous_table = current_dtb_table();
  devicetree_state next = {};
  EFI_STATUS err = devicetree_allocate(&next, dtb_length);
  if (err != EFI_SUCCESS) return err;
  next.previous_table = previous_table;
  *state = next;

  memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->address), dtb_buffer, dtb_length);

  err = fixup_devicetree(state, dtb_length);
  if (err != EFI_SUCCESS) return err;

  return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, PHYSICAL_ADDRESS_TO_POINTER(state->address));
}

void devicetree_restore(devicetree_state *state) {
  ASSERT(state);
  if (state->n_pages == 0) return;
  EFI_STATUS err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->previous_table);
  // Removing an entry that a failed installation never made finds nothing: no table names the
  // pages then either.
  if (err == EFI_NOT_FOUND && !state->previous_table) err = EFI_SUCCESS;
  if (err != EFI_SUCCESS) return;
  BS->FreePages(state->address, state->n_pages);
  *state = {};
}

void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                                 devicetree_state *state) {
  ASSERT(loaded_image);
  ASSERT(sections);
  const section_vector *dt = section_present(sections[SECTION_DTBAUTO]) ? &sections[SECTION_DTBAUTO]
                             : section_present(sections[SECTION_DTB])   ? &sections[SECTION_DTB]
                                                                        : nullptr;
  if (!dt) return;

  const uint8_t *content = static_cast<const uint8_t *>(loaded_image->ImageBase) + dt->memory_offset;
  EFI_STATUS err = devicetree_install_from_memory(state, content, dt->memory_size);
  if (err != EFI_SUCCESS) log_error(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(devicetree_state *state, const named_addon *addons, size_t n_addons,
                               int *parameters_measured) {
  ASSERT(addons || n_addons == 0);
  ASSERT(parameters_measured);
  for (size_t i = 0; i < n_addons; i++) {
    const named_addon &addon = addons[i];
    EFI_STATUS err = devicetree_install_from_memory(state, addon.blob, addon.blob_size);
    if (err != EFI_SUCCESS) {
      log_error(err, "Error loading addon devicetree, ignoring: %m");
      continue;
    }

    bool measured = false;
    err = tpm_log_tagged_event(addon.blob, addon.blob_size, kDevicetreeAddonEventTag, addon.file_name, &measured);
    // The tree is installed either way: one that went unmeasured leaves the flag short of 1.
    *parameters_measured = combine_measured_flag(*parameters_measured, err == EFI_SUCCESS && measured);
    if (err != EFI_SUCCESS) {
      log_error(err, "Unable to extend PCR %i with DTB addon '%ls': %m", int{kPcrKernelParameters}, addon.file_name);
      return;
    }
  }
}

}  // namespace stub
