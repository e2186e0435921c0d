// The boot IDT: the gate encoding, and the table and IDT register after each stage and the
// teardown, as the processor would read them.
#include "early-boot/exceptions/exceptions.h"

#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <vector>

#include "early-boot/host/host-seams.h"
#include "early-boot/sev/sev.h"
#include "early-state.h"

namespace {

using early::exception_gate_table;

using GateBytes = std::array<uint8_t, 16>;

// Copies a gate into an array so that gates compare, and print on failure, byte by byte. The copy
// fits only as long as a gate is no larger than 16 bytes.
GateBytes bytes_of(const early::idt_gate &gate) {
  GateBytes out;
  memcpy(out.data(), &gate, sizeof(gate));
  return out;
}

// Puts the handler address back together from the three pieces of a gate: for 0x123456789A they
// are 0x789A, 0x3456 and 0x12. The casts widen the upper pieces before they are shifted.
uint64_t handler_of(unsigned vector) {
  const early::idt_gate &g = exception_gate_table[vector];
  return g.offset_low | uint64_t{g.offset_middle} << 16 | uint64_t{g.offset_high} << 32;
}

// Bit 7 of the type byte is the present bit; the processor will not deliver through a gate that
// has it clear.
bool present(unsigned vector) { return exception_gate_table[vector].type_attributes & 0x80; }

template <typename F>
uint64_t address_of(F *f) {
  return reinterpret_cast<uint64_t>(f);
}

class BootIdtTest : public early_test::EarlyBootTest {};

TEST_F(BootIdtTest, GatesAreTrapGatesOfTheBootCodeSegment) {
  struct Case {
    uint64_t handler;
    GateBytes bytes;
  };
  // Bytes 2 and 3 hold the selector 0x10. Type byte 0x8F means present, privilege level 0 and a
  // 64-bit trap gate, which leaves the interrupt flag as it was. The address is spread over bytes
  // 0-1, 6-7 and 8-11, as the third row shows: 9A 78, 56 34 and 12 00 00 00.
  const Case cases[] = {
      {0x0000000000000000, {0x00, 0x00, 0x10, 0x00, 0x00, 0x8F, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0000000001234567, {0x67, 0x45, 0x10, 0x00, 0x00, 0x8F, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x000000123456789A, {0x9A, 0x78, 0x10, 0x00, 0x00, 0x8F, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0}},
      {0xFFFFFFFF81000010, {0x10, 0x00, 0x10, 0x00, 0x00, 0x8F, 0x00, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) EXPECT_EQ(bytes_of(early::make_exception_gate(c.handler)), c.bytes) << std::hex << c.handler;
}

TEST_F(BootIdtTest, StageOneClearsTheTableAndServesOnlyVc) {
  // 0xCC has the present bit set, so any gate that stage one failed to clear would show up as
  // present.
  memset(exception_gate_table, 0xCC, sizeof(exception_gate_table));  // what the loader left there
  install_stage1_idt();
  for (unsigned v = 0; v < early::kExceptionVectors; ++v) {
    SCOPED_TRACE(v);
    // Vector 29 is #VC, the VMM communication exception.
    if (v == 29) {
      EXPECT_EQ(bytes_of(exception_gate_table[v]), bytes_of(early::make_exception_gate(address_of(vc_stage1_entry_stub))));
    } else {
      EXPECT_EQ(bytes_of(exception_gate_table[v]), GateBytes{}) << "not present";
    }
  }
  early_test::loaded_idt_register idt = early_test::loaded_idt();
  // The limit is the offset of the last valid byte: 32 gates of 16 bytes make 512, so 0x1FF.
  EXPECT_EQ(idt.limit, 0x1FF);
  EXPECT_EQ(idt.base, reinterpret_cast<uint64_t>(exception_gate_table));
  EXPECT_EQ(early::host::processor.idt_loads, 1u);
}

TEST_F(BootIdtTest, StageTwoAddsFaultsAndNmisAndReplacesTheVcGate) {
  struct Case {
    uint64_t sev_status;
    uint64_t vc_handler;
  };
  const Case cases[] = {
      {0, 0},                                        // no SEV: a present gate to address 0
      {1, 0},                                        // SEV without SEV-ES: the same
      {3, address_of(vc_stage2_entry_stub)},         // SEV-ES: the handler with the GHCB
      {7, address_of(vc_stage2_entry_stub)},         // SEV-SNP
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sev_status);
    early_test::reset_early_state();
    // Stage two picks the #VC handler from this word, so it must be set before the install. Bit 0
    // is SEV, bit 1 SEV-ES and bit 2 SEV-SNP; the handler appears once bit 1 is set, as in 3 and
    // 7.
    sev_status_word = c.sev_status;
    install_stage1_idt();
    // The relocated image's table starts out zero, as the cleared zero-filled data leaves it.
    memset(exception_gate_table, 0, sizeof(exception_gate_table));
    install_stage2_idt();
    // Checked apart from the address, because a handler address of 0 reads the same in a gate that
    // is absent.
    EXPECT_TRUE(present(29));
    EXPECT_EQ(handler_of(29), c.vc_handler);
    EXPECT_EQ(bytes_of(exception_gate_table[14]), bytes_of(early::make_exception_gate(address_of(page_fault_entry_stub))));
    EXPECT_EQ(bytes_of(exception_gate_table[2]), bytes_of(early::make_exception_gate(address_of(nmi_entry_stub))));
    for (unsigned v = 0; v < early::kExceptionVectors; ++v)
      if (v != 2 && v != 14 && v != 29) EXPECT_FALSE(present(v)) << v;
    early_test::loaded_idt_register idt = early_test::loaded_idt();
    EXPECT_EQ(idt.limit, 0x1FF);
    EXPECT_EQ(idt.base, reinterpret_cast<uint64_t>(exception_gate_table));
  }
}

TEST_F(BootIdtTest, BeforeStageTwoAnNmiFindsNoGate) {
  install_stage1_idt();
  EXPECT_FALSE(present(2));
  EXPECT_FALSE(present(14));
}

TEST_F(BootIdtTest, TeardownLeavesAnEmptyIdt) {
  install_stage1_idt();
  install_stage2_idt();
  teardown_exception_handling();
  early_test::loaded_idt_register idt = early_test::loaded_idt();
  // With a limit of 0 no gate fits in the table, so an exception after the teardown cannot be
  // delivered.
  EXPECT_EQ(idt.limit, 0);
  EXPECT_EQ(idt.base, 0u);
  // One load for each of the three calls.
  EXPECT_EQ(early::host::processor.idt_loads, 3u);
}

}  // namespace
