// The x86 64-bit EFI hand-over: for kernel images without a usable PE entry. The stub fills a
// boot-parameters page from the kernel's setup header, puts the kernel, the initrd and the command
// line where the kernel can reach them and jumps to the kernel's hand-over entry itself, without
// LoadImage or StartImage.
#include "boot-protocol/bootparam.h"
#include "boot/core/firmware.h"
#include "boot/image/kernel-start.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/pages.h"
#include "boot/core/string.h"

namespace stub {

namespace {

namespace bp = boot_protocol;

// Highest address of the command line for a kernel that cannot live above 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS CMDLINE_PTR_MAX = 0xA0000;
constexpr EFI_PHYSICAL_ADDRESS kBelow4G = 0xFFFFFFFF;

constexpr uint16_t kVersionHandoverOldest = 0x020B;  // 2.11: the first with handover_offset
constexpr uint32_t kSectorSize = 512;

// The kernel's entry: image handle, system table, boot-parameters page, in System V registers.
using handover_entry = void(__attribute__((sysv_abi)) *)(EFI_HANDLE, EFI_SYSTEM_TABLE *, bp::boot_params *);

constexpr UINTN pages_for(uint64_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Whether the last byte of [address, address + length) lies above limit.
bool ends_above(const void *address, uint64_t length, EFI_PHYSICAL_ADDRESS limit) {
  return reinterpret_cast<uintptr_t>(address) + (length - 1) > limit;
}

}  // namespace

EFI_STATUS tavik_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd,
                                   uint32_t size_of_image) {
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));

  if (kernel.iov_len < EFI_PAGE_SIZE) return EFI_LOAD_ERROR;

  const auto *kernel_bytes = static_cast<const uint8_t *>(kernel.iov_base);
  bp::setup_header hdr;
  memcpy(&hdr, kernel_bytes + bp::kSetupHeaderOffset, sizeof(hdr));

  if (hdr.header != bp::kHeaderMagic || hdr.boot_flag != bp::kBootFlag)
    return log_error(EFI_UNSUPPORTED, "Unsupported kernel image.");
  if (hdr.version < kVersionHandoverOldest) return log_error(EFI_UNSUPPORTED, "Kernel too old.");
  if (hdr.relocatable_kernel == 0) return log_error(EFI_UNSUPPORTED, "Kernel is not relocatable.");

  bool can_4g = false;
  if (hdr.version > kVersionHandoverOldest) {
    if (!(hdr.xloadflags & bp::kXlfEfiHandover64))
      return log_error(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
    can_4g = (hdr.xloadflags & bp::kXlfCanBeLoadedAbove4G) != 0;
  }

  // The kernel must lie below 4 GiB, whatever it says of itself, and span its whole image. Its
  // last byte must lie below kBelow4G too (the length is at least a page here).
  pages kernel_pages = {};
  if (ends_above(kernel.iov_base, kernel.iov_len, kBelow4G - 1) || kernel.iov_len < size_of_image) {
    uint64_t span = kernel.iov_len > size_of_image ? kernel.iov_len : size_of_image;
    kernel_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, pages_for(span), kBelow4G);
    auto *copy = reinterpret_cast<uint8_t *>(kernel_pages.addr);
    memcpy(copy, kernel.iov_base, kernel.iov_len);
    if (size_of_image > kernel.iov_len) memset(copy + kernel.iov_len, 0, size_of_image - kernel.iov_len);
    kernel = {copy, kernel.iov_len};
    kernel_bytes = copy;
  }

  // A kernel that cannot take 4 GiB and above reaches its initrd only up to its initrd_addr_max
  // (and below 4 GiB in any case).
  pages initrd_pages = {};
  EFI_PHYSICAL_ADDRESS initrd_limit = kBelow4G;
  if (hdr.initrd_addr_max != 0 && hdr.initrd_addr_max < initrd_limit) initrd_limit = hdr.initrd_addr_max;
  if (!can_4g && iovec_is_set(initrd) && ends_above(initrd.iov_base, initrd.iov_len, initrd_limit)) {
    initrd_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, pages_for(initrd.iov_len), initrd_limit);
    memcpy(reinterpret_cast<void *>(initrd_pages.addr), initrd.iov_base, initrd.iov_len);
    initrd.iov_base = reinterpret_cast<void *>(initrd_pages.addr);
  }

  pages params_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0)
                              : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 1, kBelow4G);
  auto *params = reinterpret_cast<bp::boot_params *>(params_pages.addr);
  memset(params, 0, sizeof(*params));

  // The setup header as far as the kernel's own jump says it reaches.
  size_t header_end = bp::setup_header_end(kernel_bytes);
  memcpy(reinterpret_cast<uint8_t *>(params) + bp::kSetupHeaderOffset, kernel_bytes + bp::kSetupHeaderOffset,
         header_end - bp::kSetupHeaderOffset);
  params->hdr.type_of_loader = bp::kLoaderTypeUndefined;
  if (params->hdr.setup_sects == 0) params->hdr.setup_sects = 4;

  // The copied header may carry the build's own values in these; the page says 0 unless the
  // stub places a command line or an initrd.
  pages cmdline_pages = {};
  bp::set_cmd_line_address(*params, 0);
  if (cmdline) {
    size_t n = strlen16(cmdline);
    if (n > hdr.cmdline_size) n = hdr.cmdline_size;
    cmdline_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, n / EFI_PAGE_SIZE + 1, 0)
                           : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, n / EFI_PAGE_SIZE + 1, CMDLINE_PTR_MAX);
    ASSERT(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
    auto *text = reinterpret_cast<char *>(cmdline_pages.addr);
    // The kernel reads bytes: anything past ASCII becomes a space.
    for (size_t i = 0; i < n; i++) text[i] = cmdline[i] >= 0x7F ? ' ' : static_cast<char>(cmdline[i]);
    text[n] = '\0';
    bp::set_cmd_line_address(*params, cmdline_pages.addr);
  }

  if (iovec_is_set(initrd))
    bp::set_ramdisk(*params, reinterpret_cast<uintptr_t>(initrd.iov_base), initrd.iov_len);
  else
    bp::set_ramdisk(*params, 0, 0);

  log_wait();

  uint64_t protected_mode_start =
      reinterpret_cast<uintptr_t>(kernel.iov_base) + (static_cast<uint64_t>(params->hdr.setup_sects) + 1) * kSectorSize;
  params->hdr.code32_start = static_cast<uint32_t>(protected_mode_start);
  auto entry = reinterpret_cast<handover_entry>(protected_mode_start + bp::kEntry64Distance +
                                                params->hdr.handover_offset);
  entry(parent, ST, params);

  // The kernel came back: nothing of this attempt stays.
  pages_free(&cmdline_pages);
  pages_free(&params_pages);
  pages_free(&initrd_pages);
  pages_free(&kernel_pages);
  return EFI_LOAD_ERROR;
}

}  // namespace stub
