#include "efi-entry/memory/protect-text.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"
#include "efi-entry/print/print.h"

#include "efi/tables/dxe-services.h"
#include "efi/tables/memory-attribute.h"

namespace efi_stub {
namespace {

constexpr uint64_t kPageMask = 0xFFF;

EFI_STATUS protect_with_attributes(uint64_t lo, uint64_t hi) {
  EFI_STATUS status = efi_protocol_call(stub_memory_attributes, &EFI_MEMORY_ATTRIBUTE_PROTOCOL::SetMemoryAttributes,
                                        lo, hi - lo, EFI_MEMORY_RO);
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  status = efi_protocol_call(stub_memory_attributes, &EFI_MEMORY_ATTRIBUTE_PROTOCOL::ClearMemoryAttributes, lo,
                             hi - lo, EFI_MEMORY_XP);
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return EFI_SUCCESS;
}

// Without the protocol the firmware's own RO/XP marks are the danger: the kernel text must be
// executable. Each GCD descriptor of system memory in the range that carries either mark is set
// back to write-back alone (which replaces all its attributes).
void unprotect_with_dxe(uint64_t start, uint64_t end, uint64_t lo, uint64_t hi) {
  uint64_t address = start;
  while (address < end) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR desc{};
    if (EFI_ERROR(efi_table_call(stub_dxe_services, &EFI_DXE_SERVICES::GetMemorySpaceDescriptor, address, &desc)))
      return;
    // A descriptor of length 0 (or one that ends where the walk already is) would hold the walk
    // at this address for ever.
    const uint64_t base = efi_field(&desc, &EFI_GCD_MEMORY_SPACE_DESCRIPTOR::BaseAddress);
    const uint64_t length = efi_field(&desc, &EFI_GCD_MEMORY_SPACE_DESCRIPTOR::Length);
    const uint64_t next = base + length;
    if (length == 0 || next <= address) return;
    if (efi_field(&desc, &EFI_GCD_MEMORY_SPACE_DESCRIPTOR::GcdMemoryType) == EfiGcdMemoryTypeSystemMemory &&
        (efi_field(&desc, &EFI_GCD_MEMORY_SPACE_DESCRIPTOR::Attributes) & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      uint64_t range_start = base > lo ? base : lo;
      uint64_t range_end = next < hi ? next : hi;
      EFI_STATUS status = efi_table_call(stub_dxe_services, &EFI_DXE_SERVICES::SetMemorySpaceAttributes,
                                         range_start, range_end - range_start, EFI_MEMORY_WB);
      if (EFI_ERROR(status)) {
        efi_log_printf(STUB_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_start,
                       range_end, status);
        return;
      }
    }
    address = next;
  }
}

}  // namespace

EFI_STATUS efi_protect_kernel_text(uint64_t start, uint64_t length) {
  uint64_t lo = start & ~kPageMask;
  uint64_t hi = (start + length + kPageMask) & ~kPageMask;
  if (stub_memory_attributes != nullptr) return protect_with_attributes(lo, hi);
  if (stub_dxe_services != nullptr) unprotect_with_dxe(start, start + length, lo, hi);
  return EFI_SUCCESS;
}

}  // namespace efi_stub
