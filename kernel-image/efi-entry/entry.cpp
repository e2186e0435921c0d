// The spine of the EFI entry stub: the whole road from an entry point to the kernel, in its order.
#include "efi-entry/entry.h"

#include "efi-entry/config-table.h"
#include "efi-entry/cpu.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/firmware-vendor.h"
#include "efi-entry/globals.h"
#include "efi-entry/graphics/graphics.h"
#include "efi-entry/image-exit.h"
#include "efi-entry/initrd/initrd.h"
#include "efi-entry/kernel-sizes.h"
#include "efi-entry/options/load-options.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/options/options.h"
#include "efi-entry/paging/five-level.h"
#include "efi-entry/pci/pci.h"
#include "efi-entry/print/print.h"
#include "efi-entry/memory/protect-text.h"
#include "efi-entry/memory/random-alloc.h"
#include "efi-entry/random.h"
#include "efi-entry/tables/apple.h"
#include "efi-entry/tables/random-seed.h"
#include "efi-entry/tables/secure-boot.h"
#include "efi-entry/tables/tpm-log.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"

#include "early-boot/text/char-class.h"
#include "early-boot/placement/kaslr-random.h"
#include "early-boot/sev/sev.h"
#include "early-boot/unpack/payload.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/string-routines.h"
#include "early-boot/unpack/unpack.h"

#include "efi/tables/dxe-services.h"
#include "efi/tables/memory-attribute.h"

#include "boot-protocol/kernel-payload.h"

namespace efi_stub {
namespace {

using boot_protocol::boot_params;
// Placement: the kernel's link address (also its lowest physical slot and its default virtual
// offset), its alignment and the window above the link address its virtual offset is chosen from.
using boot_protocol::kKernelAlignment;
using boot_protocol::kKernelPhysicalBase;
using boot_protocol::kKernelVirtualWindow;

constexpr uint64_t kAllMemory = ~uint64_t{0};
constexpr uint64_t kPageSize = 4096;

// The page of the PE road: nothing of the image's own setup header is copied.
constexpr uint16_t kRootFlags = 1;
constexpr uint16_t kVidModeNormal = 0xFFFF;
constexpr uint32_t kInitrdAddrMax = 0x7FFFFFFF;

// UEFI 2.0: the last revision of the firmware whose physical randomisation cannot be trusted.
constexpr uint32_t kAmiOldRevision = 0x20000;
constexpr char16_t kAmiVendor[] = u"American Megatrends";
static_assert(sizeof(kAmiVendor) == 40);
constexpr char16_t kAppleVendor[] = u"Apple";
static_assert(sizeof(kAppleVendor) == 12);

struct memmap_override_slot {
  char word[14];
};
constexpr memmap_override_slot kMemmapOverrideTable[] = {{"mem="}, {"memmap="}, {"hugepages="}};

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

[[noreturn]] void fail(EFI_HANDLE handle, EFI_STATUS status) {
  efi_log_printf(STUB_ERR "ERROR: efi_stub_entry() failed!\n");
  efi_image_exit(handle, status);
}

// The PE road's own page and command line.
boot_params *setup_pe_page(EFI_HANDLE handle) {
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&stub_loaded_image));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    efi_image_exit(handle, status);
  }

  uint64_t address = 0;
  status = efi_alloc_pages_below(kPageSize, &address, kAllMemory);
  if (EFI_ERROR(status)) efi_image_exit(handle, status);
  auto *page = reinterpret_cast<boot_params *>(static_cast<uintptr_t>(address));
  early::memset(page, 0, sizeof(*page));
  page->hdr.root_flags = kRootFlags;
  page->hdr.vid_mode = kVidModeNormal;
  page->hdr.type_of_loader = boot_protocol::kLoaderTypeEfiStub;
  page->hdr.initrd_addr_max = kInitrdAddrMax;

  char *cmdline = efi_load_options_to_cmdline(stub_loaded_image);
  if (cmdline == nullptr) {
    efi_free_pages_range(kPageSize, address);
    efi_image_exit(handle, EFI_OUT_OF_RESOURCES);
  }
  boot_protocol::set_cmd_line_address(*page, reinterpret_cast<uintptr_t>(cmdline));
  return page;
}

// The DXE services table, trusted only with its signature.
void find_dxe_services() {
  auto *dxe = static_cast<EFI_DXE_SERVICES *>(efi_find_config_table(DXE_SERVICES_TABLE_GUID));
  if (dxe != nullptr && efi_field(dxe, &EFI_DXE_SERVICES::Hdr).Signature != DXE_SERVICES_SIGNATURE) {
    efi_log_printf(STUB_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe = nullptr;
  }
  stub_dxe_services = dxe;
}

struct kernel_placement {
  uint64_t size;             // of the buffer: the larger of the unpacked and in-memory sizes
  uint64_t virtual_address;  // where the kernel will run
  uint32_t slot_random;      // picks the physical slot; 0 is the first one
};

// The kernel's size and its randomised addresses.
kernel_placement choose_placement(boot_params *page) {
  early::kernel_payload_info payload = early::current_kernel_payload();
  uint64_t memory_size = payload.memory_size;
  uint64_t unpacked = payload.unpacked_size;
  kernel_placement p{align_up(unpacked > memory_size ? unpacked : memory_size, kKernelAlignment),
                     kKernelPhysicalBase, 0};
  if (stub_opt_nokaslr) return p;

  uint64_t seed = 0;
  efi_rng_bytes(sizeof(seed), &seed);  // no firmware RNG: the early-boot source alone
  seed ^= early::kaslr_random_u64("EFI");

  // A kernel larger than the window has no room to move.
  uint64_t room = memory_size < kKernelVirtualWindow ? kKernelVirtualWindow - memory_size : 0;
  uint64_t offset = (room * (seed >> 32)) >> 32;
  p.virtual_address = kKernelPhysicalBase + (offset & ~(kKernelAlignment - 1));

  if (efi_field(stub_system_table, &EFI_SYSTEM_TABLE::Hdr).Revision <= kAmiOldRevision &&
      efi_firmware_vendor_is(kAmiVendor)) {
    efi_log_printf(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    seed &= ~uint64_t{0xFFFFFFFF};
  } else if (memmap_override_word != nullptr) {
    efi_log_printf(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                   memmap_override_word);
    seed &= ~uint64_t{0xFFFFFFFF};
  }
  page->hdr.loadflags |= boot_protocol::kKaslrFlag;
  p.slot_random = static_cast<uint32_t>(seed);
  return p;
}

}  // namespace

const char *efi_find_memmap_override(const char *cmdline) {
  if (cmdline == nullptr) return nullptr;
  for (const memmap_override_slot &slot : kMemmapOverrideTable) {
    const char *found = early::strstr(cmdline, slot.word);
    if (found == nullptr) continue;
    if (found == cmdline || early::char_is_space(found[-1])) return slot.word;
  }
  return nullptr;
}

}  // namespace efi_stub

using namespace efi_stub;

void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table, boot_params *page) {
  // Nothing is printed for a table that is not one: ConOut is not to be trusted either.
  stub_system_table = system_table;
  if (efi_field(system_table, &EFI_SYSTEM_TABLE::Hdr).Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    efi_image_exit(handle, EFI_INVALID_PARAMETER);

  // The PE road builds its page; the hand-over roads bring theirs, used as it is.
  if (page == nullptr) page = setup_pe_page(handle);

  // An SEV-SNP guest with features this image cannot serve must not boot it.
  const uint64_t unsupported = early::snp_unsupported_features(early::read_sev_status());
  if (unsupported != 0) {
    efi_log_printf(STUB_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                   static_cast<unsigned long long>(unsupported));
    efi_image_exit(handle, EFI_UNSUPPORTED);
  }

  // Firmware services that protect the kernel text.
  find_dxe_services();
  efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
              reinterpret_cast<void **>(&stub_memory_attributes));

  // The 5-level switch is prepared early, while boot services can still give memory below 4 GiB.
  EFI_STATUS status = efi_setup_5level_paging();
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }

  // The command line: memory-map overrides, then the stub's own options.
  const char *cmdline =
      reinterpret_cast<const char *>(static_cast<uintptr_t>(boot_protocol::cmd_line_address(*page)));
  memmap_override_word = efi_find_memmap_override(cmdline);
  status = efi_parse_stub_options(cmdline);
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to parse options\n");
    fail(handle, status);
  }

  // The memory-encryption wish goes to the kernel; the early-boot code reads the page from here on.
  if (stub_opt_mem_encrypt > 0) page->hdr.xloadflags |= boot_protocol::kXlfMemEncryption;
  early::shared_boot_params = page;

  // Placement: a random 2 MiB slot at or above 16 MiB (the first one without randomness).
  kernel_placement placement = choose_placement(page);
  uint64_t limit = efi_uintn_max();  // 32-bit firmware hands out addresses below 4 GiB only
  uint64_t address = 0;
  status = efi_alloc_random_slot(placement.size, kKernelAlignment, &address, placement.slot_random, EfiLoaderCode,
                                 kKernelPhysicalBase, limit);
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  // Unpack, with a callback that reports and returns.
  uint64_t entry_offset = early::unpack_kernel_image(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)),
                                                     placement.virtual_address, efi_decompress_error);
  if (entry_offset == early::kUnpackFailed) {
    efi_free_pages_range(placement.size, address);
    efi_log_printf(STUB_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, EFI_LOAD_ERROR);
  }

  // The kernel's pages stay allocated on failure from here on.
  status = efi_protect_kernel_text(address, kernel_text_length());
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  // The initrd; its own message stands for a failure.
  initrd_table *initrd = nullptr;
  status = efi_fetch_initrd(stub_loaded_image, page->hdr.initrd_addr_max, kAllMemory, &initrd);
  if (EFI_ERROR(status)) fail(handle, status);
  if (initrd != nullptr && initrd->size != 0) boot_protocol::set_ramdisk(*page, initrd->base, initrd->size);

  // A loader's own Secure Boot state stands.
  if (page->secure_boot == boot_protocol::kSecureBootUnset) page->secure_boot = efi_secure_boot_state();

  // Firmware facts for the kernel; none of them is worth failing the boot over.
  efi_request_memory_overwrite();
  efi_publish_random_seed();
  efi_publish_tpm_log();

  // The frame buffer the kernel keeps drawing on; without a usable GOP screen_info stays zero.
  early::memset(&page->screen_info, 0, sizeof(page->screen_info));
  efi_setup_graphics(&page->screen_info);

  // The PCI option ROMs, as setup_data nodes behind those the loader placed.
  efi_collect_pci_roms(page);

  // Apple firmware: its device properties for the kernel, and the operating-system announcement.
  if (efi_firmware_vendor_is(kAppleVendor)) efi_apple_set_up(*page);

  // An SEV-SNP firmware's memory-acceptance protocol, when it has one; a failure is printed and the
  // boot goes on.
  efi_call_sev_memory_acceptance();

  // The point of no return. exit_boot returns a failure only while ExitBootServices has not been
  // called; once it has, a failure halts inside it without another firmware call. From here on no
  // boot service may be called and nothing may be printed through the firmware.
  status = exit_boot(handle, page);
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: exit_boot() failed!\n");
    fail(handle, status);
  }
  // The firmware's timer handler lives in memory the kernel now owns.
  stub_disable_interrupts();

  // The SEV guest's encryption bit, GHCB version and firmware pages, for the kernel.
  setup_sev_guest(page);
  // The paging level the kernel wants, as the last step before its entry.
  efi_switch_paging_levels();

  // The kernel, with RSI = the page.
  stub_enter_kernel(address + entry_offset, page);
}

EFI_STATUS efi_image_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table) {
  efi_stub_entry(handle, system_table, nullptr);
}
