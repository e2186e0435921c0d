// The #VC handlers on arbitrary register frames, instruction bytes and exit codes, with a CPUID
// table and a hypervisor whose answers the input chooses. A #VC may only be served or end the guest
// (a termination request, then a halt); no read or write may leave the instruction bytes, the
// string buffer the frame points into, or the GHCB (ASan watches their edges).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "early-boot/cpu/register-frame.h"
#include "early-boot/decoder/insn.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-state.h"
#include "fuzz-input.h"
#include "fake-hypervisor.h"

namespace {

// A string transfer moves at most the GHCB buffer's 0x7F0 bytes either way from RSI or RDI.
constexpr size_t kStringRoom = 0x800;

using fuzz_input::take;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  early_test::reset_early_state();
  early_test::FakeHypervisor hv;

  const uint8_t flags = take<uint8_t>(data, size);
  const bool stage1 = flags & 1;
  sev_status_word = take<uint16_t>(data, size);
  early::ghcb_protocol_version = 2;
  early::host::processor.cr4 = take<uint32_t>(data, size);
  early::host::processor.xcr0 = take<uint8_t>(data, size);
  hv.cpuid_high_bits = uint64_t{take<uint32_t>(data, size)} << 32;
  hv.withheld_valid[0] = flags & 2 ? uint64_t{1} << 63 : 0;
  hv.withheld_valid[1] = flags & 4 ? uint64_t{take<uint16_t>(data, size)} << 33 : 0;
  if (flags & 8) hv.ghcb_outcomes.push_back({take<uint8_t>(data, size) % 3, take<uint64_t>(data, size)});
  // The GHCB as setup_boot_ghcb leaves it, without the page-table change (the fake processor runs
  // on no tables the identity-map code could split).
  early::init_insn_attr_tables();
  early::ghcb_page = {};
  early::active_ghcb = &early::ghcb_page;

  // The string buffer: RSI and RDI point into its middle; RCX's chunk keeps within it.
  std::vector<uint8_t> strings(2 * kStringRoom + 8, 0x5A);
  early::register_frame frame{};
  frame.rax = take<uint64_t>(data, size);
  frame.rcx = take<uint64_t>(data, size);
  frame.rdx = take<uint64_t>(data, size);
  frame.rflags = take<uint8_t>(data, size) & 1 ? 1u << 10 : 0;
  frame.rsi = reinterpret_cast<uintptr_t>(strings.data()) + kStringRoom;
  frame.rdi = frame.rsi;
  const uint64_t exit_code = take<uint8_t>(data, size);

  // A CPUID table of up to eight fuzzed entries.
  early::snp_cpuid_table page{};
  const unsigned entries = take<uint8_t>(data, size) % 9;
  page.count = entries;
  for (unsigned i = 0; i < entries; i++) {
    page.entries[i].leaf = take<uint8_t>(data, size) & 0x80 ? 0x80000000u | take<uint8_t>(data, size) : take<uint8_t>(data, size);
    page.entries[i].subleaf = take<uint8_t>(data, size);
    page.entries[i].xcr0_in = take<uint8_t>(data, size) & 3;
    page.entries[i].eax = take<uint32_t>(data, size);
    page.entries[i].ebx = take<uint32_t>(data, size);
  }
  early::copy_cpuid_table(&page);

  // The rest is the instruction, padded with NOPs to the 15 bytes the handler copies.
  std::vector<uint8_t> text(data, data + (size < 15 ? size : 15));
  text.resize(15, 0x90);
  frame.rip = reinterpret_cast<uintptr_t>(text.data());

  try {
    if (stage1)
      handle_vc_without_ghcb(&frame, exit_code);
    else
      handle_vc_with_ghcb(&frame, exit_code);
  } catch (const early::host::halted &) {
  }
  return 0;
}
