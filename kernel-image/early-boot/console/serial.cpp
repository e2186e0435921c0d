#include "early-boot/console/console.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/console/port-io.h"

namespace early {
namespace {

// 8250 register offsets from the base port and the bits used here.
constexpr uint16_t kTransmit = 0;      // THR; DLL while the divisor latch is on
constexpr uint16_t kInterruptEnable = 1;  // IER; DLM while the divisor latch is on
constexpr uint16_t kFifoControl = 2;
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint8_t kLine8N1 = 0x03;
constexpr uint8_t kLineDivisorLatch = 0x80;
constexpr uint8_t kModemDtrRts = 0x03;
constexpr uint8_t kStatusTransmitEmpty = 0x20;
constexpr unsigned kTransmitPolls = 65535;
constexpr uint64_t kUartClockRate = 115200;
constexpr uint64_t kDefaultRate = 9600;

}  // namespace

void serial_put_char(char c) {
  const auto base = static_cast<uint16_t>(serial_port_base);
  for (unsigned polls = 0; polls < kTransmitPolls; ++polls) {
    if (port_in8(base + kLineStatus) & kStatusTransmitEmpty) break;
    cpu_pause();
  }
  port_out8(static_cast<uint8_t>(c), base + kTransmit);
}

void serial_init_port(uint16_t port, uint64_t rate) {
  if (rate == 0) rate = kDefaultRate;
  port_out8(kLine8N1, port + kLineControl);
  port_out8(0, port + kInterruptEnable);
  port_out8(0, port + kFifoControl);
  port_out8(kModemDtrRts, port + kModemControl);

  // Rates above the UART clock get its fastest divisor, 1; a divisor of 0 would stop the UART.
  // In 32 bits (the real-mode setup's 16-bit build has no 64-bit divide); a rate above the clock
  // gives 0 either way.
  uint64_t divisor = rate > kUartClockRate ? 0 : static_cast<uint32_t>(kUartClockRate) / static_cast<uint32_t>(rate);
  if (divisor == 0) divisor = 1;
  if (divisor > 0xFFFF) divisor = 0xFFFF;
  const uint8_t lcr = port_in8(port + kLineControl);
  port_out8(lcr | kLineDivisorLatch, port + kLineControl);
  port_out8(divisor & 0xFF, port + kTransmit);
  port_out8((divisor >> 8) & 0xFF, port + kInterruptEnable);
  port_out8(lcr & ~kLineDivisorLatch, port + kLineControl);
  serial_port_base = port;
}

}  // namespace early
