// Host stand-ins for early-boot/paging/paging-cpu.h and the trampoline call: what the processor
// would do, recorded in host::processor.
#include <string.h>

#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-cpu.h"
#include "early-boot/paging/paging-levels.h"

namespace early {

void cpu_load_gdt(const void *descriptor) {
  memcpy(host::processor.gdt_descriptor, descriptor, sizeof(host::processor.gdt_descriptor));
  host::processor.gdt_loads++;
}

void cpu_stop_without_stack() { throw host::halted{}; }

// The copy leaves long mode, loads top into CR3, flips CR4.LA57 and comes back: the hook sees the
// processor as it was at the call.
void call_paging_trampoline(uint64_t code, uint64_t top) {
  host::fake_processor &cpu = host::processor;
  cpu.trampoline_calls++;
  cpu.trampoline_code = code;
  cpu.trampoline_top = top;
  if (cpu.on_trampoline != nullptr) cpu.on_trampoline(code, top);
  cpu.cr3 = top;
  cpu.cr4 ^= kCr4La57;
}

}  // namespace early
