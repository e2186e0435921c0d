/*
 * Picks a serial port and bit rate from the command line and hands them to serial_init_port, which
 * records the port in serial_port_base. An earlyprintk value is tried first, and console is
 * consulted only while serial_port_base is still 0. A rate of 0 may be passed on from either
 * option; serial_init_port turns it into 9600.
 */
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/console/console.h"
#include "early-boot/text/number-parse.h"
#include "early-boot/console/port-io.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
constexpr uint64_t kUartClockRate = 115200;

// "earlyprintk=[serial[,0xPORT|,ttySn]][,rate]", "earlyprintk=ttySn[,rate]". Returns the port, 0
// for none, and the rate.
uint16_t parse_earlyprintk(const char *arg, uint64_t &rate) {
  uint16_t port = 0;
  size_t pos = 0;
  bool hex_port = false;
  if (strncmp(arg, "serial", 6) == 0) {
    port = kCom1;
    pos = 6;
    if (arg[6] == ',') {
      pos = 7;
      if (arg[7] == '0' && arg[8] == 'x') {
        char *end;
        const uint64_t value = string_to_u64(arg + 7, &end, 16);
        if (value != 0 && value <= 0xFFFF) {
          port = static_cast<uint16_t>(value);
          // Parsing resumes at the character that ended the number: in "serial,0x2f8,57600" that
          // is index 12, the comma, so the rate is read from index 13.
          pos = static_cast<size_t>(end - arg);
        }
        hex_port = true;
      }
    }
  } else if (arg[0] == ',') {
    pos = 1;
  }

  if (!hex_port && strncmp(arg + pos, "ttyS", 4) == 0) {
    const char unit = arg[pos + 4];
    port = unit == '1' ? kCom2 : kCom1;
    // "ttyS" at the very end: stay on the terminator.
    pos += unit ? 5 : 4;
  }
  if (arg[pos] == ',') ++pos;
  rate = string_to_u64(arg + pos, nullptr, 0);
  return port;
}

// The rate the UART's divisor latch already holds, 0 when the divisor is 0.
uint64_t probe_rate(uint16_t port) {
  const uint8_t lcr = port_in8(port + 3);
  // With bit 7 of the line control register set, offsets 0 and 1 expose the divisor latch instead
  // of the data and interrupt registers. Writing the saved value back returns them to their former
  // roles. A low byte of 12 and a high byte of 0 give 115200 / 12 = 9600.
  port_out8(lcr | 0x80, port + 3);
  const unsigned low = port_in8(port + 0);
  const unsigned high = port_in8(port + 1);
  port_out8(lcr, port + 3);
  const unsigned divisor = high * 256 + low;
  // 32-bit division: the real-mode setup's 16-bit build of this file has no 64-bit divide.
  return divisor ? static_cast<uint32_t>(kUartClockRate) / divisor : 0;
}

// "console=uart8250,io,PORT[,rate...]" or "console=uart,io,PORT[,rate...]".
void setup_from_console_option(const char *opt) {
  const char *p;
  if (strncmp(opt, "uart8250,io,", 12) == 0)
    p = opt + 12;
  else if (strncmp(opt, "uart,io,", 8) == 0)
    p = opt + 8;
  else
    return;
  char *end;
  const uint64_t port = string_to_u64(p, &end, 0);
  if (port == 0 || port > 0xFFFF) return;
  // With no comma after the port, the UART is set up again at the speed its divisor already holds,
  // so the loader's setting carries over.
  const uint64_t rate = *end == ',' ? string_to_u64(end + 1, nullptr, 0) : probe_rate(static_cast<uint16_t>(port));
  serial_init_port(static_cast<uint16_t>(port), rate);
}

}  // namespace

void init_early_console() { init_early_console_at(get_cmdline_address()); }

void init_early_console_at(uint64_t cmdline_address) {
  char arg[32];
  if (find_cmdline_value_at(cmdline_address, "earlyprintk", arg, sizeof(arg)) > 0) {
    uint64_t rate;
    const uint16_t port = parse_earlyprintk(arg, rate);
    if (port) serial_init_port(port, rate);
  }
  if (serial_port_base) return;
  char opt[64];
  if (find_cmdline_value_at(cmdline_address, "console", opt, sizeof(opt)) > 0) setup_from_console_option(opt);
}

}  // namespace early
