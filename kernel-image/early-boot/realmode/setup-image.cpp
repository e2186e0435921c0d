// What the setup's 16-bit link needs of the early-boot globals whose home files it does not take:
// its own serial port word (console.cpp holds the 64-bit code's, beside the VGA console the setup
// has no use for) and warnings, which it prints through its own output (fatal.cpp needs the early
// consoles). Host builds link the early-boot files themselves.
#include "early-boot/console/console.h"
#include "early-boot/console/fatal.h"
#include "early-boot/realmode/setup.h"

namespace early {

int serial_port_base = 0;

void print_warning(const char *message) {
  setup::setup_puts("\n\n");
  setup::setup_puts(message);
  setup::setup_puts("\n\n");
}

}  // namespace early
