// Port I/O of the early-boot environment goes through one table so that a TDX guest can swap in its
// hypercall versions. Initialised data holds no absolute addresses (nothing relocates the image), so
// the table starts empty and port_io_install_defaults fills it at run time.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

struct port_io_table {
  uint8_t (*inb)(uint16_t port);
  void (*outb)(uint8_t value, uint16_t port);
  void (*outw)(uint16_t value, uint16_t port);  // part of the table; nothing here calls it
};

extern port_io_table port_io_ops;

uint8_t default_inb(uint16_t port);
void default_outb(uint8_t value, uint16_t port);
void default_outw(uint16_t value, uint16_t port);

// Points the three slots at the IN/OUT instructions.
void port_io_install_defaults();

// Calls through the table. An empty slot (the EFI road never fills the table) reads as a floating bus
// (0xFF) and drops writes, so a stray call cannot jump to address 0.
uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);

}  // namespace early
