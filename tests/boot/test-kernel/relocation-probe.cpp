#include "relocation-probe.h"

#include "boot-protocol/kernel-payload.h"

// Hidden, so that position-independent code reaches them RIP-relative rather than through a GOT.
#pragma GCC visibility push(hidden)
extern "C" {

// entry.S. The table's pairs hold an absolute address and the distance from the second word to the
// same symbol; reloc_probe_read32 fills absolute and RIP-relative addresses of 32-bit references.
struct reloc_probe_pair {
  uint64_t absolute;
  int64_t relative;
};
extern reloc_probe_pair reloc_probe_table64[];
extern reloc_probe_pair reloc_probe_table64_end[];
struct reloc_probe_pair32 {
  uint64_t absolute;
  uint64_t physical;
};
size_t reloc_probe_read32(reloc_probe_pair32 out[4]);
extern char _text[];
}
#pragma GCC visibility pop

namespace test_kernel {
namespace {

class DeltaCheck {
 public:
  // absolute: where the reference says the symbol is in the kernel map; physical: where it is.
  void add(uint64_t absolute, uint64_t physical) {
    uint64_t text_virtual = absolute - (physical - reinterpret_cast<uintptr_t>(_text));
    uint64_t delta = text_virtual - boot_protocol::kKernelVirtualBase;
    if (!seen_) delta_ = delta;
    consistent_ = consistent_ && delta == delta_;
    seen_ = true;
  }
  uint64_t delta() const { return delta_; }
  bool consistent() const { return seen_ && consistent_; }

 private:
  uint64_t delta_ = 0;
  bool seen_ = false, consistent_ = true;
};

}  // namespace

RelocationReport probe_relocations() {
  DeltaCheck check;
  RelocationReport report{};
  for (reloc_probe_pair *p = reloc_probe_table64; p < reloc_probe_table64_end; ++p, ++report.count64)
    check.add(p->absolute, reinterpret_cast<uintptr_t>(&p->relative) + p->relative);
  reloc_probe_pair32 pairs[4];
  report.count32 = reloc_probe_read32(pairs);
  for (size_t i = 0; i < report.count32; ++i) check.add(pairs[i].absolute, pairs[i].physical);
  report.delta = check.delta();
  report.consistent = check.consistent();
  return report;
}

}  // namespace test_kernel
