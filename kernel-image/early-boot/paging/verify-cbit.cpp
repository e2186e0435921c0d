// verify_cbit: the 64-bit check of the encryption bit in the tables the identity-mapping code built.
#include "early-boot/cpu/cpu.h"
#include "early-boot/paging/paging-cpu.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"

namespace early {
namespace {

// Intel SDM vol. 3A, 2.5: CR4.PGE. With it clear a CR3 write flushes every translation.
constexpr uint64_t kCr4Pge = uint64_t{1} << 7;

uint64_t random_token() {
  uint64_t value;
  while (!cpu_rdrand64(&value)) {
  }
  return value;
}

}  // namespace

// The token is written through the current tables and read back through new_top, whose entries
// carry cbit_mask: when the hypervisor lied about the bit's position, the page is read without
// decryption and the bytes differ. The accesses are volatile so that the read really happens after
// the CR3 write.
uint64_t verify_cbit(uint64_t new_top) {
  if (sev_status_word == 0 || cbit_mask == 0) return new_top;
  const uint64_t cr4 = cpu_read_cr4();
  cpu_write_cr4(cr4 & ~kCr4Pge);
  const uint64_t token = random_token();
  volatile uint64_t *word = &cbit_token;
  *word = token;
  const uint64_t cr3 = cpu_read_cr3();
  cpu_write_cr3(new_top);
  const bool same = *word == token;
  cpu_write_cr3(cr3);
  cpu_write_cr4(cr4);
  if (same) return new_top;
  cpu_stop_without_stack();
}

}  // namespace early
