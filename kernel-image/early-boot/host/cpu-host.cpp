// Host stand-ins for the instructions of early-boot/cpu.h. No test may reach a real port: the
// console reaches ports only through port_io_ops, which tests fill with fakes.
#include <stdio.h>
#include <stdlib.h>

#include "early-boot/cpu.h"
#include "early-boot/host/host-seams.h"

namespace early {
namespace {

[[noreturn]] void no_ports(const char *what, uint16_t port) {
  fprintf(stderr, "early-boot host build: %s on port %#x; install a fake port_io_ops\n", what, port);
  abort();
}

}  // namespace

void cpu_pause() {}
void cpu_halt_forever() { throw host::halted{}; }
uint8_t cpu_inb(uint16_t port) { no_ports("IN", port); }
void cpu_outb(uint8_t, uint16_t port) { no_ports("OUT", port); }
void cpu_outw(uint16_t, uint16_t port) { no_ports("OUT word", port); }

}  // namespace early
