#include "efi-entry/options/options.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/graphics/video-option.h"
#include "efi-entry/print/print.h"

#include "early-boot/placement/soft-reserve.h"
#include "early-boot/text/param-split.h"
#include "early-boot/text/string-routines.h"

namespace efi_stub {
namespace {

constexpr char kVideoPrefix[] = "efifb:";
constexpr size_t kVideoPrefixLength = sizeof(kVideoPrefix) - 1;

bool is(const char *name, const char *option) { return early::strcmp(name, option) == 0; }

// The elements of "efi=": each is looked for in the whole list, in this order. nochunk and
// nosoftreserve are assigned, so a later "efi=" without them clears them; novamap is never cleared.
void apply_efi_list(const char *list) {
  stub_opt_nochunk = early::list_param_contains(list, "nochunk");
  if (early::list_param_contains(list, "novamap")) stub_opt_novamap = true;
  stub_opt_nosoftreserve = early::list_param_contains(list, "nosoftreserve");
  if (early::list_param_contains(list, "disable_early_pci_dma")) stub_opt_disable_pci_dma = true;
  if (early::list_param_contains(list, "no_disable_early_pci_dma")) stub_opt_disable_pci_dma = false;
  if (early::list_param_contains(list, "debug")) stub_log_level = kLogLevelDebug;
}

// One word of the command line; the first name that matches acts, any other word is ignored.
void apply_option(const char *name, char *value) {
  if (is(name, "nokaslr")) {
    stub_opt_nokaslr = true;
  } else if (is(name, "quiet")) {
    stub_log_level = kLogLevelQuiet;
  } else if (is(name, "noinitrd")) {
    stub_opt_noinitrd = true;
  } else if (is(name, "no5lvl")) {
    stub_opt_force_4level = true;
  } else if (is(name, "mem_encrypt") && value) {
    if (early::list_param_contains(value, "on")) stub_opt_mem_encrypt = 1;
    else if (early::list_param_contains(value, "off")) stub_opt_mem_encrypt = -1;
  } else if (is(name, "efi") && value) {
    apply_efi_list(value);
  } else if (is(name, "video") && value && early::strncmp(value, kVideoPrefix, kVideoPrefixLength) == 0) {
    efi_parse_video_option(value + kVideoPrefixLength);
  }
}

}  // namespace

bool stub_opt_nokaslr;
bool stub_opt_noinitrd;
bool stub_opt_force_4level;
int32_t stub_opt_mem_encrypt;
bool stub_opt_nochunk;
bool stub_opt_novamap;
bool stub_opt_nosoftreserve;
bool stub_opt_disable_pci_dma;

EFI_STATUS efi_parse_stub_options(const char *cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  const size_t length = early::strnlen(cmdline, kStubOptionsMax);
  char *copy = nullptr;
  EFI_STATUS status =
      efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, length + 1, reinterpret_cast<void **>(&copy));
  if (EFI_ERROR(status)) return status;
  early::memcpy(copy, cmdline, length);
  copy[length] = 0;

  for (char *word = early::skip_blanks(copy); *word;) {
    char *name;
    char *value;
    word = early::split_next_param(word, &name, &value);
    if (value == nullptr && is(name, "--")) break;
    apply_option(name, value);
  }

  efi_bs_call(&EFI_BOOT_SERVICES::FreePool, copy);
  return EFI_SUCCESS;
}

bool efi_soft_reserve_allowed() { return !stub_opt_nosoftreserve; }

}  // namespace efi_stub

// The early-boot environment's randomisation asks the same question through its own declaration.
bool early::efi_soft_reserve_allowed() { return efi_stub::efi_soft_reserve_allowed(); }
