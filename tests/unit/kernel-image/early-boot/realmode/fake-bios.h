// A fake BIOS under the real-mode setup: it prints teletype output into a screen transcript, serves
// keys from a queue and a real-time clock whose seconds move on every read, and hands every other
// call to the test's handler (unhandled calls come back with the carry flag set). The setup's
// globals and the fake machine start cleared and are cleared again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "early-boot/host/setup-host.h"
#include "early-boot/realmode/setup.h"
#include "early-state.h"

namespace setup_test {

using early::setup::bios_regs;

// Answers a call; false leaves it unanswered (carry set).
using bios_function = std::function<bool(uint8_t interrupt, const bios_regs &in, bios_regs &out)>;

struct BiosCall {
  uint8_t interrupt;
  uint16_t ax;
  uint8_t dl;
};

class SetupTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The command line at linear 0x20000 (below 1 MiB), or at address as given.
  void set_setup_cmdline(const std::string &text, uint32_t address = 0x20000);
  // Keys typed from now on: they arrive once the setup has seen an empty keyboard buffer (so that
  // its flush before a question does not drop them), or when it waits for a key.
  void press(const std::string &keys);
  // Calls of one interrupt (and AH, when ah >= 0).
  size_t count_calls(uint8_t interrupt, int ah = -1) const;
  // The teletype output without its carriage returns.
  std::string printed() const;

  // Leaf 1 EDX with every feature the setup requires, and leaf 0x80000001's long-mode bit.
  static constexpr uint32_t kAllWord0 = 0x0700A169;
  static constexpr uint32_t kLm = 1u << 29;
  // Appends the CPUID answers of a processor: leaves 0 (highest 0xD), 1 (family and model in
  // leaf1_eax, features in edx), 0x80000000 (highest 0x80000008) and 0x80000001 (ext_edx).
  void give_cpu(const char *vendor, uint32_t leaf1_eax, uint32_t edx, uint32_t ext_edx);
  // An x86-64 processor with every feature the setup requires.
  void give_x86_64_cpu() { give_cpu("GenuineIntel", 0x000806F0, kAllWord0, kLm); }
  // A heap the loader allows up to 0xFE00, set up as with the stack at 0xFFF0.
  void use_heap();

  static void dispatch(uint8_t interrupt, const bios_regs &in, bios_regs &out, void *self);
  bool answer_default(uint8_t interrupt, const bios_regs &in, bios_regs &out);

  // Port reads the test answers (return -1 to pass the port on to the fake UARTs); every write goes
  // on to the fake port bus, whose log is ports->writes().
  std::function<int(uint16_t port)> port_read;
  static uint8_t in8(uint16_t port);
  early::port_io_table uart_ports{};

  bios_function bios;
  std::string screen;
  std::deque<int> keys, pending_keys;
  bool saw_empty_buffer = false;
  std::vector<BiosCall> calls;
  uint8_t clock_seconds = 0;
};

}  // namespace setup_test
