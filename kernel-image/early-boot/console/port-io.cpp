/*
 * Sends byte-wide port access through a table of function pointers, so the code that fills the
 * slots decides how a port is reached.
 */
#include "early-boot/console/port-io.h"

#include "early-boot/cpu/cpu.h"

namespace early {

port_io_table port_io_ops;

uint8_t default_inb(uint16_t port) { return cpu_inb(port); }
void default_outb(uint8_t value, uint16_t port) { cpu_outb(value, port); }
void default_outw(uint16_t value, uint16_t port) { cpu_outw(value, port); }

// Overwrites all three slots, so replacements have to be stored after this call.
void port_io_install_defaults() {
  port_io_ops.inb = default_inb;
  port_io_ops.outb = default_outb;
  port_io_ops.outw = default_outw;
}

uint8_t port_in8(uint16_t port) { return port_io_ops.inb ? port_io_ops.inb(port) : 0xFF; }

void port_out8(uint8_t value, uint16_t port) {
  if (port_io_ops.outb) port_io_ops.outb(value, port);
}

}  // namespace early
