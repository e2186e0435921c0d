// Host stand-ins for the instructions of early-boot/cpu/cpu.h. No test may reach a real port: IN
// and OUT go to the fake bus a test put into host::ports, and abort without one. CPUID, RDRAND and
// RDTSC answer from host::processor.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "early-boot/cpu/cpu.h"
#include "early-boot/host/host-seams.h"

namespace early {
namespace {

// Callbacks are checked one by one, so a bus that sets only some of them still aborts on the first
// access of a kind it lacks.
[[noreturn]] void no_ports(const char *what, uint16_t port) {
  fprintf(stderr, "early-boot host build: %s on port %#x; install a fake port bus (host::ports)\n", what, port);
  abort();
}

}  // namespace

host::port_bus host::ports;

void cpu_pause() {}
void cpu_halt_forever() { throw host::halted{}; }
uint8_t cpu_inb(uint16_t port) {
  if (!host::ports.in8) no_ports("IN", port);
  return host::ports.in8(port);
}
void cpu_outb(uint8_t value, uint16_t port) {
  if (!host::ports.out8) no_ports("OUT", port);
  host::ports.out8(value, port);
}
void cpu_outw(uint16_t value, uint16_t port) {
  if (!host::ports.out16) no_ports("OUT word", port);
  host::ports.out16(value, port);
}

host::fake_processor host::processor;

void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  host::fake_processor &cpu = host::processor;
  // Only the instruction is counted: a fake hypervisor that calls hardware_cpuid directly leaves
  // the count alone.
  cpu.cpuid_count++;
  uint32_t out[4];
  // The trap receives out uninitialised and must fill all four words, whereas hardware_cpuid
  // zeroes them first.
  if (cpu.cpuid_trap != nullptr)
    cpu.cpuid_trap(leaf, subleaf, out);
  else
    host::hardware_cpuid(leaf, subleaf, out);
  *eax = out[0];
  *ebx = out[1];
  *ecx = out[2];
  *edx = out[3];
}

void host::hardware_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  const fake_processor &cpu = processor;
  out[0] = out[1] = out[2] = out[3] = 0;
  // Bounded by the array as well as by leaf_count. Leaf and subleaf must both match, and the first
  // match wins.
  for (unsigned i = 0; i < cpu.leaf_count && i < sizeof(cpu.leaves) / sizeof(cpu.leaves[0]); i++) {
    const auto &answer = cpu.leaves[i];
    if (answer.leaf != leaf || answer.subleaf != subleaf) continue;
    out[0] = answer.eax;
    out[1] = answer.ebx;
    out[2] = answer.ecx;
    out[3] = answer.edx;
    return;
  }
}

bool cpu_rdrand64(uint64_t *value) {
  host::fake_processor &cpu = host::processor;
  cpu.rdrand_count++;
  if (cpu.rdrand_failures > 0) {
    // A count of 2 fails two calls and lets the third succeed; ~0u is never counted down, so it
    // fails for ever. A failed call leaves *value untouched.
    if (cpu.rdrand_failures != ~0u) cpu.rdrand_failures--;
    return false;
  }
  *value = cpu.rdrand_value;
  return true;
}

uint64_t cpu_rdtsc() {
  host::processor.rdtsc_count++;
  return host::processor.tsc;
}

uint64_t cpu_read_msr(uint32_t index) {
  const host::fake_processor &cpu = host::processor;
  for (unsigned i = 0; i < cpu.msr_count; i++)
    if (cpu.msrs[i].index == index) return cpu.msrs[i].value;
  return 0;
}

void cpu_write_msr(uint32_t index, uint64_t value) {
  host::fake_processor &cpu = host::processor;
  // Counts rewrites of a listed register too, not just new entries.
  cpu.msr_writes++;
  for (unsigned i = 0; i < cpu.msr_count; i++) {
    if (cpu.msrs[i].index != index) continue;
    cpu.msrs[i].value = value;
    return;
  }
  // Tested after the search, so a full list still accepts writes to registers it holds; only a
  // 17th distinct index aborts.
  if (cpu.msr_count == sizeof(cpu.msrs) / sizeof(cpu.msrs[0])) {
    fprintf(stderr, "early-boot host build: more than %u MSRs written\n", cpu.msr_count);
    abort();
  }
  cpu.msrs[cpu.msr_count++] = {index, value};
}

uint64_t cpu_read_cr0() { return host::processor.cr0; }
uint64_t cpu_read_cr2() { return host::processor.cr2; }
uint64_t cpu_read_cr3() { return host::processor.cr3; }
uint64_t cpu_read_cr4() { return host::processor.cr4; }
void cpu_write_cr0(uint64_t value) { host::processor.cr0 = value; }
void cpu_write_cr3(uint64_t value) {
  host::processor.cr3 = value;
  host::processor.cr3_writes++;
  // The hook runs last and so finds the new CR3 and count already recorded. call_paging_trampoline
  // sets cr3 directly and reaches neither this hook nor the count.
  if (host::processor.on_cr3_write != nullptr) host::processor.on_cr3_write(value);
}
void cpu_write_cr4(uint64_t value) { host::processor.cr4 = value; }
uint64_t cpu_xgetbv(uint32_t index) { return index == 0 ? host::processor.xcr0 : 0; }

void cpu_load_idt(const void *descriptor) {
  // Copies the 10 bytes of a 64-bit descriptor (2 of limit, 8 of base), so the record survives
  // later changes to the caller's descriptor.
  memcpy(host::processor.idt_descriptor, descriptor, sizeof(host::processor.idt_descriptor));
  host::processor.idt_loads++;
}

void cpu_clflush(const void *) { host::processor.clflush_count++; }
void cpu_mfence() {}

void cpu_x87_probe(uint16_t *status, uint16_t *control) {
  host::processor.x87_probes++;
  // Without a unit nothing is stored, so the caller can recognise that case only by values it put
  // into both words beforehand.
  if (!host::processor.x87) return;
  *status = 0;
  *control = 0x37F;
}

}  // namespace early
