// The setup from setup_main to the jump into protected mode, its stack and heap decisions, and A20.
#include <gtest/gtest.h>

#include <string.h>

#include "early-boot/host/host-seams.h"
#include "fake-bios.h"

namespace {

using namespace early::setup;
namespace host = early::setup::host;

// Where DS and SS differ, each expected top is the larger-segment arithmetic done by hand:
// heap_end_ptr plus 0x400 with the heap flag, the setup's end plus 0x400 without it, then cut to a
// multiple of 4. A heap end of 0x8001 gives 0x8401 and so 0x8400.
TEST(SetupStackTest, StackTopChoices) {
  constexpr uint8_t heap = boot_protocol::kCanUseHeap;
  struct Case {
    const char *name;
    bool same;
    uint16_t sp;
    uint8_t loadflags;
    uint16_t heap_end_ptr;
    uint32_t top;
  } cases[] = {
      {"SS = DS keeps SP", true, 0x9FF2, heap, 0xFE00, 0x9FF2},
      {"heap end plus 1 KiB", false, 0, heap, 0x8000, 0x8400},
      {"no heap: the end of the setup plus 1 KiB", false, 0, 0, 0x8000, 0x6C00},
      {"past the segment: the top of it", false, 0, heap, 0xFE00, 0xFFFC},
      {"cut to a multiple of 4", false, 0, heap, 0x8001, 0x8400},
      {"a heap end inside the setup's data: past it", false, 0, heap, 0x5C00, 0x6C00},
  };
  // The last argument, 0x6800, is the end of the setup in every case. A heap end of 0x5C00 would
  // put the top at 0x6000, below that end, so 0x6800 + 0x400 = 0x6C00 is expected instead; 0xFE00
  // + 0x400 = 0x10200 does not fit the segment and becomes 0xFFFC.
  for (const Case &c : cases) EXPECT_EQ(choose_stack_top(c.same, c.sp, c.loadflags, c.heap_end_ptr, 0x6800), c.top) << c.name;
}

class SetupMainTest : public setup_test::SetupTest {
 protected:
  // The base fixture clears the setup's globals, so it has to run before the header is filled in
  // here.
  void SetUp() override {
    SetupTest::SetUp();
    setup_hdr.loadflags = boot_protocol::kLoadedHigh | boot_protocol::kCanUseHeap;
    setup_hdr.heap_end_ptr = 0xFE00;
    setup_hdr.code32_start = 0x100000;
    setup_hdr.setup_move_size = 0x8000;
    setup_hdr.vid_mode = 0x0F04;
    host::machine.stack_pointer = 0xFFF0;
    // CpuThatCannotRunTheKernelHalts takes long mode away through leaves[3], so it depends on this
    // order.
    give_x86_64_cpu();  // leaves 0, 1, 0x80000000 and 0x80000001, in that order
  }

  // Runs setup_main up to its jump.
  host::protected_mode_jump run() {
    // On the host both ways out of setup_main are exceptions. A halt is turned into {0, 0}, so a
    // test recognises it by an entry of 0; a plain return is reported as a failure.
    try {
      setup_main();
    } catch (const host::protected_mode_jump &jump) {
      return jump;
    } catch (const ::early::host::halted &) {
      return {0, 0};
    }
    ADD_FAILURE() << "setup_main returned";
    return {0, 0};
  }
};

TEST_F(SetupMainTest, HeaderCommandLineAndTheJump) {
  const char text[] = "earlyprintk=serial,ttyS0,115200 debug edd=off";
  // sizeof counts the terminating zero, which has to be in far memory to end the command line.
  memcpy(host::far_memory() + 0x20000, text, sizeof(text));
  setup_hdr.cmd_line_ptr = 0x20000;
  const host::protected_mode_jump jump = run();
  EXPECT_EQ(jump.entry, 0x100000u);
  EXPECT_EQ(memcmp(&setup_boot_params.hdr, &setup_hdr, sizeof(setup_hdr) - 2), 0);
  EXPECT_EQ(printed(), "early console in setup code\n");
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "early console in setup code\r\n");
  // The divisor is 115200 over the requested rate, so 115200 baud gives 1.
  EXPECT_EQ(ports->uart(0x3F8).divisor(), 1u);
  EXPECT_TRUE(host::machine.interrupts_disabled);
  uint16_t gdt_limit;
  memcpy(&gdt_limit, host::machine.gdt_pointer, 2);
  // A GDT limit is the table's size minus one: 0x27 means 0x28 bytes, five descriptors of 8 bytes.
  EXPECT_EQ(gdt_limit, 0x27);
  EXPECT_EQ(count_calls(0x15, 0xEC), 1u);  // the BIOS is told of long mode
  // Every interrupt masked but the cascade.
  std::vector<std::pair<uint16_t, uint8_t>> masks;
  for (const auto &w : ports->writes())
    if (w.port == 0xA1 || w.port == 0x21) masks.push_back({w.port, w.value});
  // 0xFB leaves only bit 2 clear, the line the second interrupt controller hangs on. The
  // comparison also fixes the order: 0xA1 is written before 0x21.
  EXPECT_EQ(masks, (std::vector<std::pair<uint16_t, uint8_t>>{{0xA1, 0xFF}, {0x21, 0xFB}}));
}

TEST_F(SetupMainTest, LoaderHookInsteadOfClearingInterrupts) {
  setup_hdr.realmode_swtch = 0x90000123;
  const host::protected_mode_jump jump = run();
  EXPECT_EQ(jump.entry, 0x100000u);
  EXPECT_EQ(host::machine.far_calls, 1u);
  EXPECT_EQ(host::machine.last_far_call, 0x90000123u);
  EXPECT_FALSE(host::machine.interrupts_disabled);  // the hook's business
  for (const auto &w : ports->writes()) EXPECT_NE(w.port, 0x70) << "NMI masked although the hook was called";
}

TEST_F(SetupMainTest, OldCommandLineProtocolAndAnAncientLoader) {
  setup_hdr.loadflags = boot_protocol::kLoadedHigh;  // no heap
  uint8_t *segment = host::far_memory() + host::kSetupSegment * 16;
  // Both words are little-endian: 0xA33F at offset 0x20 marks the old protocol and 0x9000 at 0x22
  // is the command line's offset. cmd_line_ptr stays zero in this test, and the setup is expected
  // to fill it in as 0x9000 * 16 + 0x9000 = 0x99000.
  segment[0x20] = 0x3F, segment[0x21] = 0xA3;
  segment[0x22] = 0x00, segment[0x23] = 0x90;  // offset 0x9000, past setup_move_size: segment 0x9000
  const char text[] = "debug quiet";
  memcpy(host::far_memory() + 0x90000 + 0x9000, text, sizeof(text));
  run();
  EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, 0x99000u);
  EXPECT_EQ(printed(),
            "early console in setup code\n"
            "WARNING: Ancient bootloader, some functionality may be limited!\n");
  EXPECT_EQ(heap_end, 0u);
}

TEST_F(SetupMainTest, CommandLineAboveOneMegabyteIsUnreadable) {
  setup_hdr.cmd_line_ptr = 0x1000000;
  run();
  EXPECT_EQ(printed(), "early console in setup code\n");  // unreadable: as with "debug", EDD quiet
}

TEST_F(SetupMainTest, CpuThatCannotRunTheKernelHalts) {
  ::early::host::processor.leaves[3].edx = 0;  // no long mode
  setup_hdr.cmd_line_ptr = 0;
  const host::protected_mode_jump jump = run();
  EXPECT_EQ(jump.entry, 0u);
  // The i686 in the message comes from leaf 1: bits 8-11 of 0x000806F0 hold family 6.
  EXPECT_EQ(printed(),
            "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
            "Unable to boot - please use a kernel appropriate for your CPU.\n");
}

TEST_F(SetupMainTest, A20ThroughTheKeyboardControllerDrainsItsOutput) {
  host::machine.a20_off = true;
  int full_reads = 3, data_reads = 0;
  bool output_port_next = false;
  port_read = [&](uint16_t port) -> int {
    // Bit 0 of the status says that a byte waits in the output buffer. Three reads report one,
    // later ones report an empty controller, so the setup must fetch exactly three bytes from port
    // 0x60.
    if (port == 0x64) return full_reads > 0 ? (full_reads--, 0x01) : 0x00;
    if (port == 0x60) return ++data_reads, 0xFA;
    if (port == 0x92) return 0x00;
    return -1;
  };
  // The controller's output port: 0xD1, then the value with bit 1 for A20.
  auto watch = [&]() {
    const auto &writes = ports->writes();
    for (size_t i = 0; i + 1 < writes.size(); ++i)
      if (writes[i] == early_test::FakePorts::Write{0x64, 0xD1} && writes[i + 1].port == 0x60)
        output_port_next = true;
    if (output_port_next) host::machine.a20_off = false;
  };
  // The fake controller acts on writes when the setup next reads its status.
  auto base = port_read;
  // base is captured by value because port_read itself is being replaced; calling port_read from
  // in here would recurse without end.
  port_read = [&, base](uint16_t port) -> int {
    watch();
    return base(port);
  };
  EXPECT_TRUE(enable_a20());
  EXPECT_EQ(data_reads, 3);  // each full output buffer read and dropped
  EXPECT_TRUE(output_port_next);
}

}  // namespace
