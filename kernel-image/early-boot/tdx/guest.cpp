#include "early-boot/console/port-io.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/tdx/tdx.h"

namespace early {
namespace {

// CPUID leaf 0x21 (Intel TDX guest-host communication interface): "IntelTDX    " in EBX, EDX, ECX.
constexpr uint32_t kTdxLeaf = 0x21;
constexpr uint32_t kSignatureEbx = 0x65746E49;  // "Inte"
constexpr uint32_t kSignatureEdx = 0x5844546C;  // "lTDX"
constexpr uint32_t kSignatureEcx = 0x20202020;  // "    "

}  // namespace

bool tdx_signature_present() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(kTdxLeaf, 0, &eax, &ebx, &ecx, &edx);
  return ebx == kSignatureEbx && edx == kSignatureEdx && ecx == kSignatureEcx;
}

void detect_tdx_guest() {
  if (!tdx_signature_present()) return;
  port_io_ops.inb = tdx_port_inb;
  port_io_ops.outb = tdx_port_outb;
  port_io_ops.outw = tdx_port_outw;
}

}  // namespace early
