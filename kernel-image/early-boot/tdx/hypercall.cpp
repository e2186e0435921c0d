#include "early-boot/console/fatal.h"
#include "early-boot/console/port-io.h"
#include "early-boot/tdx/tdx.h"

namespace early {
namespace {

// The registers TDG.VP.VMCALL shows the host, by register number (RCX bit n is GPR n): RDX, RBX,
// RSI, RDI and R8-R15.
constexpr uint64_t kVmcallRegisterMask = 0xFFCC;

// TDVMCALL sub-function in R11 (guest-host communication interface): the I/O instruction exit, with
// R12 = access size in bytes, R13 = direction, R14 = port and R15 = the value written. The host
// answers with its status in R10 and the value read in R11.
constexpr uint64_t kVmcallIoInstruction = 30;
constexpr uint64_t kIoRead = 0;
constexpr uint64_t kIoWrite = 1;

tdx_register_block io_request(uint64_t size, uint64_t direction, uint16_t port, uint64_t value) {
  tdx_register_block block{};
  block.r11 = kVmcallIoInstruction;
  block.r12 = size;
  block.r13 = direction;
  block.r14 = port;
  block.r15 = value;
  return block;
}

}  // namespace

uint64_t tdx_hypercall(tdx_register_block *block) {
  block->rcx = kVmcallRegisterMask;
  if (tdcall_full(kTdgVpVmcall, block) != 0) tdx_hypercall_failed();
  return block->r10;
}

void tdx_hypercall_failed() {
  if (port_io_ops.inb == tdx_port_inb) port_io_ops = {};
  fatal_error("TDVMCALL failed. TDX module bug?");
}

uint8_t tdx_port_inb(uint16_t port) {
  tdx_register_block block = io_request(1, kIoRead, port, 0);
  if (tdx_hypercall(&block) != 0) return 0xFF;
  return static_cast<uint8_t>(block.r11);
}

void tdx_port_outb(uint8_t value, uint16_t port) {
  tdx_register_block block = io_request(1, kIoWrite, port, value);
  tdx_hypercall(&block);
}

void tdx_port_outw(uint16_t value, uint16_t port) {
  tdx_register_block block = io_request(2, kIoWrite, port, value);
  tdx_hypercall(&block);
}

}  // namespace early
