/*
 * Carries one boot from the firmware's call to the start of the kernel: efi_main sets up the
 * globals, and run does the rest in a fixed order. The arguments choose a profile, the profile
 * chooses the sections, and these are measured before the later steps use them. Command line,
 * device trees and initrds are then assembled from the image, the addons and other sources. The
 * *_measured flags collect results along the way and are exported once the last measurement is
 * made. Guards in run release what was gathered on each return.
 */
#include "boot/flow/main.h"

#include "boot/image/addons.h"
#include "boot/flow/cmdline.h"
#include "boot/initrd/cpio.h"
#include "boot/platform/devicetree.h"
#include "boot/core/firmware.h"
#include "boot/initrd/initrd.h"
#include "boot/image/kernel-start.h"
#include "boot/core/format.h"
#include "boot/core/log.h"
#include "boot/trust/measure.h"
#include "boot/core/memory.h"
#include "boot/image/pe.h"
#include "boot/files/random-seed.h"
#include "boot/platform/splash.h"
#include "boot/core/string.h"
#include "boot/flow/variables.h"

namespace stub {

namespace {

// Fills sections in two passes over one table: the base sections first, then those of the chosen
// profile on top. UINT32_MAX in place of a profile number asks for the base pass.
EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, section_vector *sections) {
  const pe::SectionHeader *table;
  size_t n_table;
  uint32_t size_of_image;
  if (!pe_section_table_from_base(loaded_image->ImageBase, &table, &n_table, &size_of_image))
    return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

  uint64_t base = POINTER_TO_PHYSICAL_ADDRESS(loaded_image->ImageBase);
  EFI_STATUS err = pe_locate_profile_sections(table, n_table, UINT32_MAX, base, size_of_image, sections);
  if (err != EFI_SUCCESS) return log_error(err, "Unable to locate embedded base PE sections: %m");

  if (profile != UINT32_MAX) {
    // The profile's sections replace the base entries of the same name.
    err = pe_locate_profile_sections(table, n_table, profile, base, size_of_image, sections);
    // Profile 0 is also what run uses when no profile was asked for, so an image without a profile
    // 0 still boots from its base sections. Any other profile must exist.
    if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
      return log_error(err, "Unable to locate embedded per-profile PE sections: %m");
  }

  // Checked after both passes, since either may supply the section. run relies on this when it
  // builds the kernel iovec without a further test.
  if (!section_present(sections[SECTION_TAVIK])) return log_error(EFI_NOT_FOUND, "Image lacks .tavik section.");
  return EFI_SUCCESS;
}

// A pointer into the loaded image, not a copy. An absent section has no content to point at, so
// presence must be settled before the call.
const void *section_content(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector &section) {
  return static_cast<const uint8_t *>(loaded_image->ImageBase) + section.memory_offset;
}

// The profile number as decimal text into PCR 12, as a tagged event. Profile 0 is never measured.
void measure_profile(uint32_t profile, int *parameters_measured) {
  constexpr uint32_t kProfileEventId = 0x13AED6DB;
  // The measured bytes include the NUL: profile 2 is "2" plus its terminator, (1 + 1) * 2 = 4
  // bytes.
  PoolPtr<CHAR16> text(xasprintf("%u", profile));
  bool measured = false;
  (void)tpm_log_tagged_event(text.get(), (strlen16(text.get()) + 1) * sizeof(CHAR16), kProfileEventId, text.get(),
                             &measured);
  *parameters_measured = combine_measured_flag(*parameters_measured, measured);
}

// Every present section but ".pcrsig" into PCR 11: its name with the NUL, then its content.
int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections) {
  int sections_measured = -1;
  // The order is that of the section indices, not of the image's layout. PCR extension depends on
  // order, so renumbering the sections changes the resulting PCR 11 value.
  for (size_t i = 0; i < _SECTION_MAX; i++) {
    // ".pcrsig" holds signatures for expected PCR 11 values; measuring it would alter the very
    // value they were made for.
    if (i == SECTION_PCRSIG || !section_present(sections[i])) continue;
    const char *name = known_section_names[i];
    bool name_measured = false, content_measured = false;
    (void)tpm_log_section_event(name, strlen8(name) + 1, name, &name_measured);
    (void)tpm_log_section_event(section_content(loaded_image, sections[i]), sections[i].memory_size, name,
                                &content_measured);
    // A section counts as measured only when both its name and its content were.
    sections_measured = combine_measured_flag(sections_measured, name_measured && content_measured);
  }
  return sections_measured;
}

// Sets only the slots whose section is present; the others keep what they had. The entries point
// into the image, nothing is copied.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                             iovec *initrds) {
  if (section_present(sections[SECTION_INITRD]))
    initrds[INITRD_BASE] = {const_cast<void *>(section_content(loaded_image, sections[SECTION_INITRD])),
                            sections[SECTION_INITRD].memory_size};
  if (section_present(sections[SECTION_UCODE]))
    initrds[INITRD_UCODE] = {const_cast<void *>(section_content(loaded_image, sections[SECTION_UCODE])),
                             sections[SECTION_UCODE].memory_size};
}

}  // namespace

EFI_STATUS run(EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  EFI_STATUS err =
      BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded_image));
  if (err != EFI_SUCCESS) return log_error(err, "Error getting a LoadedImageProtocol handle: %m");

  // Declared ahead of the guards because these capture by reference and run at the return, in
  // reverse order of declaration: command line first, device tree last.
  CHAR16 *cmdline = nullptr;
  uint32_t profile = 0;
  iovec initrds[_INITRD_MAX] = {};
  addon_results addons = {};
  devicetree_state dt_state = {};
  // Every road out of run puts the previous device tree back (it was installed for the kernel)...
  ScopeExit restore_devicetree([&] { devicetree_restore(&dt_state); });
  // ...and frees the slots, the addons and the command line.
  ScopeExit release_initrd_pieces([&] {
    addon_results_free(&addons);
    initrds_free(initrds);
  });
  // Reads cmdline when run returns, so it frees whichever string the later stages left there, not
  // the value of this moment.
  ScopeExit release_cmdline([&] { free(cmdline); });

  // Must precede find_sections, which needs the profile number.
  process_arguments(image, loaded_image, &cmdline, &profile);

  section_vector sections[_SECTION_MAX] = {};
  err = find_sections(loaded_image, profile, sections);
  if (err != EFI_SUCCESS) return err;

  // -1 is the starting value of each flag; export_pcr_variables later acts on 1 alone.
  int parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
  if (profile != 0) measure_profile(profile, &parameters_measured);
  // Comes before the splash, the uname and the command line are taken from the sections, so that
  // PCR 11 covers them before they have an effect.
  int sections_measured = measure_sections(loaded_image, sections);

  display_splash(loaded_image, sections);
  refresh_random_seed(loaded_image);

  PoolPtr<char> uname;
  if (section_present(sections[SECTION_UNAME])) uname.reset(pe_section_to_str8(loaded_image, sections[SECTION_UNAME]));

  // Has to come before the extra text is appended: it may free the whole line in favour of the
  // embedded one, and would take the addon text with it.
  settle_command_line(loaded_image, sections, &cmdline, &parameters_measured);

  load_all_addons(image, loaded_image, uname.get(), &addons);
  append_extra_command_line(&cmdline, addons.cmdline, &parameters_measured);

  export_common_variables(loaded_image);
  export_stub_variables(loaded_image, profile);

  install_embedded_devicetree(loaded_image, sections, &dt_state);
  install_addon_devicetrees(&dt_state, addons.devicetree_addons, addons.n_devicetree_addons, &parameters_measured);

  generate_sidecar_initrds(loaded_image, initrds, &parameters_measured, &sysext_measured, &confext_measured);
  generate_embedded_initrds(loaded_image, sections, initrds);
  lookup_embedded_initrds(loaded_image, sections, initrds);

  // Microcode first, then the slots in order, then the initrd addons.
  initrd_list list;
  measure_and_append_ucode_addons(addons.ucode_addons, addons.n_ucode_addons, &list, &parameters_measured);
  for (size_t i = 0; i < _INITRD_MAX; i++) list.append(initrds[i]);
  measure_and_append_initrd_addons(addons.initrd_addons, addons.n_initrd_addons, &list, &parameters_measured);

  // Only after the initrd addons are measured is parameters_measured final; an earlier export
  // could announce a stale result.
  export_pcr_variables(sections_measured, parameters_measured, sysext_measured, confext_measured);

  iovec handover_initrd = {};
  pages joined = {};
  // Several pieces are copied into one buffer, a single one is handed over where it lies, and an
  // empty list leaves the iovec at NULL and 0.
  if (list.size() > 1) {
    size_t joined_size;
    err = combine_initrds(list.data(), list.size(), &joined, &joined_size);
    if (err != EFI_SUCCESS) return err;
    handover_initrd = {PHYSICAL_ADDRESS_TO_POINTER(joined.addr), joined_size};
    // Their bytes now live in the joined buffer.
    initrds_free(initrds);
  } else if (list.size() == 1)
    handover_initrd = list.data()[0];

  iovec kernel = {const_cast<void *>(section_content(loaded_image, sections[SECTION_TAVIK])),
                  sections[SECTION_TAVIK].memory_size};
  // Reached past only when the kernel failed to start or came back, so the cleanup below serves
  // that case. joined has to outlive this call, as handover_initrd may point into it.
  err = tavik_exec(image, cmdline, kernel, handover_initrd);

  (void)console_set_graphics_mode(false);
  pages_free(&joined);
  return err;
}

}  // namespace stub

// Runs without a stack protector because stack_guard_init sets the guard value while this function
// is active: a check on return would compare against a value that changed since entry.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI efi_main(EFI_HANDLE image,
                                                                          EFI_SYSTEM_TABLE *system_table) {
  // The three globals come first, as run and what it calls reach the firmware through them.
  stub::ST = system_table;
  stub::BS = system_table->BootServices;
  stub::RT = system_table->RuntimeServices;
  stub::stack_guard_init();

  EFI_STATUS err = stub::run(image);

  stub::log_wait();
  return err;
}
