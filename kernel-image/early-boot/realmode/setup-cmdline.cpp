// The command line in real mode. Real mode reaches only the first megabyte (and a little), so the
// setup reads a command line that lies below 1 MiB and treats one above as unreadable: no options,
// no flags, quiet. The text is copied once into the setup segment; the early-boot lookups and the
// serial-console set-up then read the copy like any command line.
#include "early-boot/console/console.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/cmdline-lookup.h"

namespace early::setup {
namespace {

constexpr uint32_t kReadableLimit = 0x100000;
// The longest command line the image takes (its cmdline_size) and its NUL.
constexpr size_t kCopySize = boot_protocol::kCmdlineSize + 1;

char cmdline_copy[kCopySize];
bool readable;

uint64_t copy_address() { return reinterpret_cast<uintptr_t>(cmdline_copy); }

}  // namespace

void load_cmdline() {
  const uint32_t address = setup_boot_params.hdr.cmd_line_ptr;
  // No command line at all reads as an empty one.
  readable = address < kReadableLimit && setup_boot_params.ext_cmd_line_ptr == 0;
  cmdline_copy[0] = '\0';
  if (!readable || address == 0) return;
  size_t i = 0;
  for (; i + 1 < kCopySize; ++i) {
    const char c = static_cast<char>(far_read8(address + i));
    if (c == '\0') break;
    cmdline_copy[i] = c;
  }
  cmdline_copy[i] = '\0';
}

bool cmdline_readable() { return readable; }

int cmdline_value(const char *option, char *buffer, int size) {
  if (!readable) {
    if (size > 0) buffer[0] = '\0';
    return -1;
  }
  return early::find_cmdline_value_at(copy_address(), option, buffer, size);
}

int cmdline_flag(const char *option) { return readable ? early::find_cmdline_flag_at(copy_address(), option) : 0; }

void setup_serial_console() {
  if (readable) early::init_early_console_at(copy_address());
}

}  // namespace early::setup
