// Host stand-ins for mixed mode: mixed_call_thunk hands each call to the test's handler, and the
// descriptor-table arithmetic runs from its assembly (mixed-gdt-host.S).
#include "efi-entry/host/host-seams.h"
#include "efi-entry/mixed/mixed-call.h"

namespace efi_stub::host {
namespace {

mixed_call_handler handler;

}  // namespace

void set_mixed_call_handler(mixed_call_handler h) { handler = std::move(h); }

}  // namespace efi_stub::host

extern "C" void mixed_gdt_layout_host(uint32_t firmware_limit, uint32_t stack_pointer,
                                      efi_stub::host::mixed_gdt_layout *out);

efi_stub::host::mixed_gdt_layout efi_stub::host::mixed_gdt_place(uint32_t firmware_limit, uint32_t stack_pointer) {
  mixed_gdt_layout layout{};
  mixed_gdt_layout_host(firmware_limit, stack_pointer, &layout);
  return layout;
}

uint32_t mixed_call_thunk(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                          uint64_t a6, uint64_t a7, uint64_t a8) {
  constexpr uint32_t kUnsupported32 = 0x80000003;
  if (!efi_stub::host::handler) return kUnsupported32;
  const uint64_t cells[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  return efi_stub::host::handler(static_cast<uint32_t>(function), cells);
}
