// TDX guest support over the fake TDX module: the assembly's register marshalling, TDVMCALL port
// I/O, the detection and the splitting of an acceptance into 1 GiB, 2 MiB and 4 KiB pages.
#include "early-boot/tdx/tdx.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "early-boot/console/console.h"
#include "early-boot/console/port-io.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "fake-tdx-module.h"

namespace {

using early::tdx_register_block;
using early_test::FakeTdxModule;
using namespace early::host;
using Io = FakeTdxModule::Io;
using Accept = FakeTdxModule::Accept;

// Runs the TDX guest code against a fake TDX module that records the registers of the calls it
// gets, the port accesses and the page acceptances. A test sets how the module responds (answer,
// port_values, host_status, vmcall_status or refuse), calls the early code, then checks both the
// result and the records. Records pile up within a module, so the port table clears them between
// rows and the acceptance table builds a new module per row.
constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = KiB * MiB;

// A TDX guest: the module behind TDCALL and the signature in CPUID, set up once the early-boot state
// is fresh.
class TdxTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    machine = std::make_unique<FakeTdxModule>();
  }
  void TearDown() override {
    // The reverse of SetUp: the module goes while the state it was built on still stands.
    machine.reset();
    EarlyBootTest::TearDown();
  }
  // Held by pointer because a plain member would be built with the fixture, before SetUp has
  // prepared the early-boot state.
  std::unique_ptr<FakeTdxModule> machine;
  FakeTdxModule &module() { return *machine; }
};

// A block whose every register holds a value that names it.
tdx_register_block numbered_block(uint64_t tag) {
  tdx_register_block b;
  uint64_t *words = reinterpret_cast<uint64_t *>(&b);
  // The index is the word's place in the block, not the register number, and fits in the tag's
  // clear low bits: word 5 becomes 0xB10C00000005.
  for (unsigned i = 0; i < sizeof(b) / sizeof(uint64_t); i++) words[i] = tag | i;
  return b;
}

// The block's registers by register number, in the block's order.
constexpr unsigned kBlockOrder[] = {kTdxRcx, kTdxRdx, kTdxR8,  kTdxR9,  kTdxR10, kTdxR11, kTdxR12,
                                    kTdxR13, kTdxR14, kTdxR15, kTdxRbx, kTdxRdi, kTdxRsi};

TEST_F(TdxTest, FullCallHandsTheModuleAllThirteenRegistersAndTakesAllBack) {
  // The answer carries register numbers while the block went in with word positions, so two
  // registers swapped on the way in or on the way out give a mismatch.
  module().answer = [](FakeTdxModule::Registers &r) {
    for (unsigned n : kBlockOrder) r[n] = 0xA0500000000 | n;
    r[kTdxRax] = 0x77;
  };
  tdx_register_block block = numbered_block(0xB10C00000000);
  EXPECT_EQ(tdcall_full(0x1234, &block), 0x77u);

  ASSERT_EQ(module().calls.size(), 1u);
  // The record holds the registers as they were on entry: RAX is still the leaf 0x1234 here,
  // although the answer has set it to 0x77.
  const FakeTdxModule::Registers &in = module().calls[0];
  EXPECT_EQ(in[kTdxRax], 0x1234u);
  const uint64_t *words = reinterpret_cast<const uint64_t *>(&block);
  for (unsigned i = 0; i < 13; i++) {
    SCOPED_TRACE(testing::Message() << "block word " << i << ", register " << kBlockOrder[i]);
    EXPECT_EQ(in[kBlockOrder[i]], 0xB10C00000000 | i);
    EXPECT_EQ(words[i], 0xA0500000000 | kBlockOrder[i]);
  }
}

TEST_F(TdxTest, BasicCallLoadsSixRegistersAndWritesNothingBack) {
  module().answer = [](FakeTdxModule::Registers &r) {
    // All ones differ from the block's contents, so a register stored back would show up in the
    // memcmp below.
    for (unsigned n : {kTdxRcx, kTdxRdx, kTdxR8, kTdxR9, kTdxR10, kTdxR11}) r[n] = ~uint64_t{0};
    r[kTdxRax] = 5;
  };
  tdx_register_block block = numbered_block(0xB10C00000000);
  const tdx_register_block before = block;
  EXPECT_EQ(tdcall_basic(6, &block), 5u);

  ASSERT_EQ(module().calls.size(), 1u);
  const FakeTdxModule::Registers &in = module().calls[0];
  EXPECT_EQ(in[kTdxRax], 6u);
  for (unsigned i = 0; i < 6; i++) EXPECT_EQ(in[kBlockOrder[i]], 0xB10C00000000 | i) << "block word " << i;
  // What the other seven registers hold is left open; they just must not have been loaded from the
  // block.
  for (unsigned i = 6; i < 13; i++) EXPECT_NE(in[kBlockOrder[i]], 0xB10C00000000 | i) << "block word " << i;
  EXPECT_EQ(memcmp(&block, &before, sizeof(block)), 0);
}

TEST_F(TdxTest, PortIoGoesToTheHostAsIoInstructionRequests) {
  module().port_values[0x3FD] = 0x60;
  struct Case {
    const char *what;
    std::function<void()> run;
    Io io;
  };
  const Case cases[] = {
      {"byte in", [] { EXPECT_EQ(early::tdx_port_inb(0x3FD), 0x60); }, {1, false, 0x3FD, 0x60}},
      {"byte out", [] { early::tdx_port_outb(0x41, 0x3F8); }, {1, true, 0x3F8, 0x41}},
      {"word out", [] { early::tdx_port_outw(0xBEEF, 0xCF8); }, {2, true, 0xCF8, 0xBEEF}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one module, and calls.at(0) below must be the call of this row.
    module().calls.clear();
    module().io.clear();
    c.run();
    ASSERT_EQ(module().io, std::vector<Io>{c.io});
    const FakeTdxModule::Registers &in = module().calls.at(0);
    EXPECT_EQ(in[kTdxRax], 0u);       // TDG.VP.VMCALL
    // Bit n stands for register n: RDX, RBX, RSI and RDI give 0x4 + 0x8 + 0x40 + 0x80 = 0xCC, and
    // R8 to R15 give 0xFF00.
    EXPECT_EQ(in[kTdxRcx], 0xFFCCu);  // RDX, RBX, RSI, RDI, R8-R15 shown to the host
    EXPECT_EQ(in[kTdxR10], 0u);
    EXPECT_EQ(in[kTdxR11], 30u);
    EXPECT_EQ(in[kTdxR12], c.io.size);
    EXPECT_EQ(in[kTdxR13], c.io.write ? 1u : 0u);
    EXPECT_EQ(in[kTdxR14], c.io.port);
    EXPECT_EQ(in[kTdxR15], c.io.write ? c.io.value : 0u);
    // The mask shows these registers to the host although the request does not use them, so they
    // must be zero rather than carry leftover guest values.
    for (unsigned n : {kTdxRdx, kTdxRbx, kTdxRsi, kTdxRdi, kTdxR8, kTdxR9}) EXPECT_EQ(in[n], 0u) << "register " << n;
  }
}

TEST_F(TdxTest, HostFailureReadsAsAFloatingBusAndDropsWrites) {
  module().port_values[0x3FD] = 0x60;
  // The TDCALL itself succeeds here and the host reports the failure. The port still has 0x60 to
  // give, so a read that ignored the status would not return 0xFF.
  module().host_status = 1;
  EXPECT_EQ(early::tdx_port_inb(0x3FD), 0xFF);
  early::tdx_port_outb(1, 0x80);  // no halt
  EXPECT_EQ(module().calls.size(), 2u);
}

TEST_F(TdxTest, FailingTdcallForAHypercallHalts) {
  module().vmcall_status = early_test::kTdxOperandInvalid;
  EXPECT_EQ(fatal_message([] { early::tdx_port_outb(1, 0x80); }), "TDVMCALL failed. TDX module bug?");
}

TEST_F(TdxTest, FailingTdcallUnderTheTdxConsoleHaltsOnceAndShowsTheMessageOnScreen) {
  // The serial console itself goes through TDVMCALL here: printing the message there would fail the
  // same way again, without end.
  early::detect_tdx_guest();
  // 80 x 25 cells of two bytes, with the character in the even byte. Cells that stay zero are
  // skipped when the text is collected below.
  std::vector<uint8_t> screen(80 * 25 * 2, 0);
  early::vga_mem = screen.data();
  early::vga_cols = 80;
  early::vga_lines = 25;
  early::serial_port_base = 0x3F8;
  early::shared_boot_params = &params;
  module().vmcall_status = early_test::kTdxOperandInvalid;

  EXPECT_THROW(early::console_write_string("x"), halted);
  // One call in all: the halt message must not go out through the serial port that has just
  // failed.
  EXPECT_EQ(module().calls.size(), 1u);
  std::string text;
  for (size_t i = 0; i < screen.size(); i += 2)
    if (screen[i] >= ' ') text.push_back(static_cast<char>(screen[i]));
  EXPECT_NE(text.find("TDVMCALL failed. TDX module bug?"), std::string::npos) << text;
  EXPECT_NE(text.find("-- System halted"), std::string::npos) << text;
}

TEST_F(TdxTest, DetectionNeedsTheWholeSignature) {
  early::port_io_install_defaults();
  early::detect_tdx_guest();
  EXPECT_EQ(early::port_io_ops.inb, early::tdx_port_inb);
  EXPECT_EQ(early::port_io_ops.outb, early::tdx_port_outb);
  EXPECT_EQ(early::port_io_ops.outw, early::tdx_port_outw);
  EXPECT_TRUE(module().calls.empty());

  struct Case {
    const char *what;
    uint32_t ebx, ecx, edx;
  };
  const Case others[] = {
      {"no leaf 0x21", 0, 0, 0},
      {"trailing blanks missing", 0x65746E49, 0, 0x5844546C},
      {"registers swapped", 0x5844546C, 0x20202020, 0x65746E49},
  };
  for (const Case &c : others) {
    SCOPED_TRACE(c.what);
    FakeTdxModule other(false);
    processor.leaves[processor.leaf_count++] = {0x21, 0, 0, c.ebx, c.ecx, c.edx};
    // The TDX handlers are still installed from the step before; without this reset, a detection
    // that rightly does nothing would fail the checks.
    early::port_io_install_defaults();
    early::detect_tdx_guest();
    EXPECT_EQ(early::port_io_ops.inb, early::default_inb);
    EXPECT_EQ(early::port_io_ops.outb, early::default_outb);
    EXPECT_EQ(early::port_io_ops.outw, early::default_outw);
  }
}

TEST_F(TdxTest, AcceptanceTakesTheLargestPagesTheAlignmentAllows) {
  struct Case {
    const char *what;
    uint64_t start, end;
    // Given the page address and the size code (0 for 4 KiB, 1 for 2 MiB, 2 for 1 GiB), returns
    // true to refuse the page; an empty function refuses none.
    std::function<bool(uint64_t, unsigned)> refuse;
    bool result;
    std::vector<Accept> first_attempts;  // the attempts the module saw first, in order
    size_t attempts;                     // and how many there were in all
  };
  const auto refuse_1g = [](uint64_t, unsigned code) { return code == 2; };
  // Refuses a single 2 MiB page. The range up to 4 MiB + 4 KiB then takes that attempt, 512 pages
  // of 4 KiB, and one more for the tail, which is aligned to 2 MiB but too short for it: 514
  // attempts.
  const auto refuse_first_2m = [](uint64_t a, unsigned code) { return code == 1 && a == 2 * MiB; };
  const auto refuse_second_4k = [](uint64_t a, unsigned) { return a == 0x101000; };
  // Page size depends on the alignment and on the length left: 2 GiB is aligned for a 1 GiB page,
  // but with 4 KiB to go it gets code 0. A failure does not undo earlier pages, as the short tail
  // shows: 0x100000 is accepted before the remaining 0x800 bytes fail the call.
  const Case cases[] = {
      {"1 GiB and 4 KiB", GiB, 2 * GiB + 4 * KiB, nullptr, true, {{GiB, 2, true}, {2 * GiB, 0, true}}, 2},
      {"4 KiB up to a 2 MiB boundary, then 2 MiB",
       0x1FF000,
       0x400000,
       nullptr,
       true,
       {{0x1FF000, 0, true}, {0x200000, 1, true}},
       2},
      {"a refused 1 GiB page is retried as 2 MiB",
       GiB,
       2 * GiB,
       refuse_1g,
       true,
       {{GiB, 2, false}, {GiB, 1, true}, {GiB + 2 * MiB, 1, true}},
       1 + 512},
      {"a refused 2 MiB page is retried as 4 KiB",
       2 * MiB,
       4 * MiB + 4 * KiB,
       refuse_first_2m,
       true,
       {{2 * MiB, 1, false}, {2 * MiB, 0, true}, {2 * MiB + 4 * KiB, 0, true}},
       1 + 512 + 1},
      {"start off a 4 KiB boundary", 0x1000800, 0x1002000, nullptr, false, {}, 0},
      {"a tail shorter than 4 KiB", 0x100000, 0x101800, nullptr, false, {{0x100000, 0, true}}, 1},
      {"a refused 4 KiB page",
       0x100000,
       0x102000,
       refuse_second_4k,
       false,
       {{0x100000, 0, true}, {0x101000, 0, false}},
       2},
      {"empty", 0x100000, 0x100000, nullptr, true, {}, 0},
      {"start beyond the end", 0x200000, 0x100000, nullptr, true, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTdxModule m;
    m.refuse = c.refuse;
    EXPECT_EQ(early::tdx_accept_range(c.start, c.end), c.result);
    // Stops the test on a wrong count, since the next line steps first_attempts.size() entries
    // into the list.
    ASSERT_EQ(m.accepts.size(), c.attempts);
    EXPECT_EQ(std::vector<Accept>(m.accepts.begin(), m.accepts.begin() + c.first_attempts.size()), c.first_attempts);
    // A successful range must come back as one piece, without a gap or an excess. Empty ranges
    // accept nothing and failed ones are partial, so neither is compared.
    if (c.result && c.start < c.end)
      EXPECT_EQ(m.accepted_ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{c.start, c.end}}));
    for (const FakeTdxModule::Registers &r : m.calls) {
      EXPECT_EQ(r[kTdxRax], 6u);  // TDG.MEM.PAGE.ACCEPT
      // RCX is left out because it carries the page being accepted, which differs from call to
      // call.
      for (unsigned n : {kTdxRdx, kTdxR8, kTdxR9, kTdxR10, kTdxR11}) EXPECT_EQ(r[n], 0u) << "register " << n;
    }
  }
}

}  // namespace
