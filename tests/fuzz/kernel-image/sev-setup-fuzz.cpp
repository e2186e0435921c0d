// setup_sev_guest on arbitrary CC blobs, CPUID pages and secrets pages, and the CPUID table lookup
// over what it copied. The set-up may only succeed or end the guest (a termination request or a
// fatal error, then a halt); no read may leave the firmware pages (fake physical memory, whose
// windows abort on a range that leaves them).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot-protocol/bootparam.h"
#include "boot-protocol/setup-data.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-state.h"
#include "fuzz-input.h"
#include "fake-hypervisor.h"

namespace {

// The firmware's pages as one window: the blob, the CPUID page, the secrets page, a calling area.
constexpr uint64_t kWindow = 0x100000;
constexpr uint64_t kWindowSize = 0x4000;

using fuzz_input::take;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  early_test::reset_early_state();
  early_test::FakeHypervisor hv;
  auto &cpu = early::host::processor;
  cpu.leaves[cpu.leaf_count++] = {0x80000000, 0, 0x8000001F, 0, 0, 0};
  cpu.leaves[cpu.leaf_count++] = {0x8000001F, 0, 0x2, 51, 0, 0};
  cpu.msrs[cpu.msr_count++] = {early::kMsrSevStatus, take<uint8_t>(data, size)};
  hv.vmpl = take<uint8_t>(data, size) % 3;
  hv.features = take<uint8_t>(data, size);

  // The window's bytes come from the input; the blob at its start names pages wherever it says,
  // and a page named outside the window is simply not there (its address reads as unmapped).
  std::vector<uint8_t> memory(kWindowSize, 0);
  memcpy(memory.data(), data, size < kWindowSize ? size : kWindowSize);
  early::host::map_physical(kWindow, memory.data(), memory.size());
  early::cc_blob blob;
  memcpy(&blob, memory.data(), sizeof(blob));
  // Keep the named pages inside the window: the fuzzer explores their contents, not wild pointers.
  blob.cpuid_phys = blob.cpuid_phys ? kWindow + 0x1000 : 0;
  blob.secrets_phys = blob.secrets_phys ? kWindow + 0x2000 : 0;
  memcpy(memory.data(), &blob, sizeof(blob));
  uint64_t calling_area;
  memcpy(&calling_area, memory.data() + 0x2000 + early::kSecretsSvsmCallingArea, sizeof(calling_area));
  calling_area = kWindow + 0x3000 + (calling_area & 0xFFF);
  memcpy(memory.data() + 0x2000 + early::kSecretsSvsmCallingArea, &calling_area, sizeof(calling_area));

  std::vector<uint8_t> node(sizeof(boot_protocol::setup_data) + 4);
  *reinterpret_cast<boot_protocol::setup_data *>(node.data()) = {0, boot_protocol::kSetupDataCcBlob, 4};
  const uint32_t blob_address = kWindow;
  memcpy(node.data() + sizeof(boot_protocol::setup_data), &blob_address, sizeof(blob_address));
  boot_protocol::boot_params params{};
  params.hdr.setup_data = reinterpret_cast<uintptr_t>(node.data());

  try {
    setup_sev_guest(&params);
    // Whatever was copied answers every leaf it may hold, without the hypervisor's help failing.
    for (uint32_t leaf : {0u, 1u, 7u, 0xBu, 0xDu, 0x40000000u, 0x80000000u, 0x8000001Eu, 0x8000001Fu}) {
      for (uint32_t subleaf : {0u, 1u, 2u}) {
        early::cpuid_leaf l{leaf, subleaf, 0, 0, 0, 0};
        early::snp_cpuid_lookup(nullptr, nullptr, &l);
      }
    }
  } catch (const early::host::halted &) {
  }
  return 0;
}
