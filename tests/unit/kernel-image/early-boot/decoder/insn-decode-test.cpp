// Decoding whole instructions: the prefix rules, the escapes, VEX/EVEX/REX2, every kind of
// immediate and memory offset, and the errors. Each instruction is decoded from a buffer of exactly
// its own bytes, so that a read past the end shows in the sanitizer build.
#include "early-boot/decoder/insn.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns hex words separated by white space into bytes, so "0f a2" gives {0x0F, 0xA2}. Text without
// words gives an empty vector, and std::stoul throws on a word that does not start as a number.
std::vector<uint8_t> hex(const std::string &text) {
  std::vector<uint8_t> bytes;
  std::istringstream in(text);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

class InsnDecode : public ::testing::Test {
 protected:
  // The decoder looks opcodes up in these tables, so they are set up before any test decodes.
  void SetUp() override { early::init_insn_attr_tables(); }

  // Decodes the text and returns the decoder's result: 0 for a whole instruction, -61 when the
  // bytes run out first, -22 when they form no valid instruction. The details stay in s_ for the
  // test to inspect until the next call. The buffer is a member and not a local because s_ keeps
  // pointers into it, which tests still use after the return.
  int decode(const std::string &text, bool long_mode = true) {
    bytes_ = hex(text);
    // A fresh heap copy of exactly these bytes (assign would keep an earlier, larger allocation):
    // one past them is outside the allocation.
    buffer_ = std::vector<uint8_t>(bytes_.begin(), bytes_.end());
    return early::insn_decode_buffer(&s_, buffer_.data(), static_cast<int>(buffer_.size()), long_mode ? 1 : 0);
  }

  early::insn_state s_{};
  std::vector<uint8_t> bytes_, buffer_;
};

struct Case {
  const char *what;
  const char *bytes;
  bool long_mode;
  int result;
  int length;  // when result is 0
};

// Both table-driven tests below read these rows. A row with result 0 may hold more bytes than its
// length, but never fewer, because the second test cuts prefixes of up to length - 1 bytes from
// it. In the first row 26, 2e, 36 and 3e are taken as prefixes and 64 becomes the opcode, so the
// length is 5 and the final 90 is left over.
const Case kCases[] = {
    // Prefixes.
    {"five distinct prefixes: the fifth is the opcode", "26 2e 36 3e 64 90", true, 0, 5},
    {"a repeated operand-size prefix", "66 66 0f 1f 00", true, 0, 5},
    {"fifteen prefix bytes and no opcode", "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66", true, -61, 0},
    {"a REX byte ends the prefixes: 66 after it is the opcode", "48 66 90", true, 0, 2},
    {"REX.W with MOV r64, imm64", "48 b8 01 02 03 04 05 06 07 08", true, 0, 10},
    {"REX2 with the one-byte map", "d5 00 8b 05 10 00 00 00", true, 0, 8},
    {"REX2 with M0: the 0F map without an escape byte", "d5 80 af c0", true, 0, 4},
    {"first emulate-prefix signature before CPUID", "0f 0b 78 65 6e 0f a2", true, 0, 7},
    {"second emulate-prefix signature before CPUID", "0f 0b 6b 76 6d 0f a2", true, 0, 7},
    // The #VC handler's instructions.
    {"CPUID", "0f a2", true, 0, 2},
    {"IN AL, imm8", "e4 71", true, 0, 2},
    {"OUT DX, AX", "66 ef", true, 0, 2},
    {"REP OUTSB", "f3 6e", true, 0, 2},
    {"REP INSW", "f3 66 6d", true, 0, 3},
    {"RDTSC", "0f 31", true, 0, 2},
    {"RDTSCP", "0f 01 f9", true, 0, 3},
    // ModRM, SIB and displacement.
    {"SIB without displacement", "8b 04 24", true, 0, 3},
    {"SIB with disp8", "8b 44 24 08", true, 0, 4},
    {"SIB base 5 under mod 0: disp32", "8b 04 25 78 56 34 12", true, 0, 7},
    {"RIP-relative", "48 8b 05 10 00 00 00", true, 0, 7},
    {"16-bit addressing: rm 6 under mod 0 is disp16", "67 8b 06 34 12", false, 0, 5},
    {"16-bit addressing has no SIB", "67 8b 04", false, 0, 3},
    // Immediates.
    {"group 3: TEST Eb, Ib", "f6 c0 12", true, 0, 3},
    {"group 3: NOT Eb", "f6 d0", true, 0, 2},
    {"group 3: TEST Ev, Iz at operand size 16", "66 f7 c0 34 12", true, 0, 5},
    {"ENTER: a word and a byte", "c8 10 00 01", true, 0, 4},
    {"far call in 32-bit code", "9a 78 56 34 12 08 00", false, 0, 7},
    {"far call in 32-bit code at operand size 16", "66 9a 34 12 08 00", false, 0, 6},
    {"far call is invalid in 64-bit mode and takes nothing", "9a", true, 0, 1},
    {"MOV AL, moffs in 64-bit mode: 8-byte offset", "a0 11 22 33 44 55 66 77 88", true, 0, 9},
    {"MOV AL, moffs with 67 in 64-bit mode: 4-byte offset", "67 a0 11 22 33 44", true, 0, 6},
    {"MOV AL, moffs in 32-bit mode", "a0 11 22 33 44", false, 0, 5},
    {"MOV AL, moffs with 67 in 32-bit mode", "67 a0 11 22", false, 0, 4},
    {"PUSH imm16 in 64-bit mode", "66 68 34 12", true, 0, 4},
    {"near call with rel16 in 64-bit mode", "66 e8 34 12", true, 0, 4},
    {"near call in 64-bit mode", "e8 78 56 34 12", true, 0, 5},
    {"3DNow!: the suffix byte as an immediate", "0f 0f c1 b4", true, 0, 4},
    {"PALIGNR through the 0F 3A escape", "66 0f 3a 0f c1 08", true, 0, 6},
    // 32-bit mode.
    {"32-bit: 40 is INC", "40", false, 0, 1},
    {"32-bit: D5 is AAD imm8", "d5 0a", false, 0, 2},
    {"32-bit: C4 below 0xC0 is LES", "c4 00", false, 0, 2},
    {"32-bit: 62 below 0xC0 is BOUND", "62 00", false, 0, 2},
    {"32-bit: C4 with mod 3 is VEX", "c4 e2 79 00 c1", false, 0, 5},
    // VEX and EVEX.
    {"VZEROUPPER: no ModRM", "c5 f8 77", true, 0, 3},
    {"VPSHUFB (VEX.66.0F38 00)", "c4 e2 79 00 c1", true, 0, 5},
    {"VADDPS zmm (EVEX)", "62 f1 7c 48 58 c1", true, 0, 6},
    {"VADDPH zmm (EVEX map 5)", "62 f5 7c 48 58 c1", true, 0, 6},
    {"VPSRLW with VEX through group 12's 66 variant", "c5 f9 71 d1 04", true, 0, 5},
    {"an EVEX-only opcode under VEX", "c4 e2 7d 1f c0", true, -22, 0},
    {"a group member that VEX does not allow", "c5 f8 00 c0", true, -22, 0},
    {"a VEX-only opcode without VEX", "66 0f 38 0c c0", true, -22, 0},
    {"VEX.NP.0F 71 /2 (only the 66 form exists)", "c5 f8 71 d1 04", true, -22, 0},
    // Short buffers.
    {"a displacement cut off", "48 8b 05 10 00", true, -61, 0},
    {"an immediate cut off", "b8 01 02", true, -61, 0},
    {"an EVEX prefix cut off", "62 f1 7c", true, -61, 0},
    {"an empty buffer", "", true, -61, 0},
};

TEST_F(InsnDecode, CasesDecodeToTheirLength) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const int result = decode(c.bytes, c.long_mode);
    EXPECT_EQ(result, c.result);
    // The length means something only when decoding was expected to succeed and did; a wrong
    // result has already been reported above.
    if (result == 0 && c.result == 0) {
      EXPECT_EQ(s_.length, c.length);
      // The recorded length and the distance the cursor moved are separate fields and must agree.
      EXPECT_EQ(s_.cursor - s_.start, c.length);
    }
    // Bytes refused as invalid must leave no attributes behind that a caller could act on.
    if (result == -22) EXPECT_EQ(s_.attributes, 0u);
  }
}

// Every shorter buffer of a decodable instruction (but the emulate-prefix cases, whose UD2 then
// stands alone) fails with -61 and reads nothing past its end.
TEST_F(InsnDecode, EveryShorterBufferIsShort) {
  for (const Case &c : kCases) {
    // Failing rows have no length to cut down. The emulate-prefix rows are recognised by the word
    // "emulate" in their description, so rewording them would bring them into this test.
    if (c.result != 0 || std::string(c.what).find("emulate") != std::string::npos) continue;
    const std::vector<uint8_t> whole = hex(c.bytes);
    // The bound is the instruction's length and not the row's byte count: with "26 2e 36 3e 64 90"
    // the cuts are 0 to 4 bytes long, since 5 bytes already decode.
    for (size_t n = 0; n < static_cast<size_t>(c.length); ++n) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " bytes");
      // Each cut has its own allocation of n bytes. For n = 0 the vector may hand out a null
      // pointer, so the decoder must report the shortage without touching the buffer.
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
      // The same s_ serves every call without being cleared here, so the decoder has to reset
      // whatever an earlier instruction left in it.
      EXPECT_EQ(early::insn_decode_buffer(&s_, cut.data(), static_cast<int>(n), c.long_mode), -61);
    }
  }
}

TEST_F(InsnDecode, FivePrefixesKeepFour) {
  ASSERT_EQ(decode("26 2e 36 3e 64 90"), 0);
  EXPECT_EQ(s_.legacy_prefixes.count, 4);
  // The prefixes are stored in the order read, the first in the lowest byte: 26 2e 36 3e reads as
  // 0x3E362E26 in little-endian order.
  EXPECT_EQ(s_.legacy_prefixes.value, 0x3E362E26u);
  EXPECT_EQ(s_.opcode_bytes.bytes[0], 0x64);
}

TEST_F(InsnDecode, RepeatedOperandSizePrefixSwitchesOnce) {
  ASSERT_EQ(decode("66 66 0f 1f 00"), 0);
  // A second 66 does not switch the size back: it goes from 4 to 2 once and stays there.
  EXPECT_EQ(s_.operand_size, 2);
  // The count covers the prefix bytes consumed, so a repeat adds to it even though it brings no
  // new prefix.
  EXPECT_EQ(s_.legacy_prefixes.count, 2);
}

TEST_F(InsnDecode, LastPrefixEndsInSlotThree) {
  ASSERT_EQ(decode("f3 66 0f 10 c0"), 0);
  // Slot 3 holds the last prefix read even when there are fewer than four, so a lookup needs to
  // examine only one place. Here 66 comes after F3 and therefore selects the variant, giving
  // MOVUPD and not MOVSS.
  EXPECT_EQ(s_.legacy_prefixes.bytes[3], 0x66);
  EXPECT_EQ(early::insn_last_prefix_id(s_.legacy_prefixes.bytes[3]), 1);
  // Four distinct prefixes and a repeat of the first: the repeat moves to slot 3.
  ASSERT_EQ(decode("f3 26 2e 36 f3 a4"), 0);
  // The first four prefixes fill the slots as f3 26 2e 36. The repeated f3 then trades places with
  // slot 3, leaving 36 26 2e f3, which reads as 0xF32E2636.
  EXPECT_EQ(s_.legacy_prefixes.value, 0xF32E2636u);
  // The count can exceed the four slots, because the repeated byte is counted too. It must not be
  // used as an index limit for the stored bytes.
  EXPECT_EQ(s_.legacy_prefixes.count, 5);
}

TEST_F(InsnDecode, EmulatePrefixIsSkipped) {
  ASSERT_EQ(decode("0f 0b 78 65 6e 0f a2"), 0);
  // The signature is UD2 followed by three marker bytes, five in all. The opcode is collected only
  // after it, so it holds 0F A2 and not the UD2, while the instruction's length still includes the
  // signature.
  EXPECT_EQ(s_.emulate_prefix_len, 5);
  EXPECT_EQ(s_.opcode_bytes.count, 2);
  EXPECT_EQ(s_.opcode_bytes.bytes[0], 0x0F);
  EXPECT_EQ(s_.opcode_bytes.bytes[1], 0xA2);
  // Cut inside the signature, it is no signature: the UD2 decodes alone.
  ASSERT_EQ(decode("0f 0b 78 65"), 0);
  EXPECT_EQ(s_.emulate_prefix_len, 0);
  EXPECT_EQ(s_.length, 2);
}

TEST_F(InsnDecode, SizesFollowPrefixes) {
  ASSERT_EQ(decode("48 b8 01 02 03 04 05 06 07 08"), 0);
  EXPECT_EQ(s_.operand_size, 8);
  // A 64-bit immediate is split into two 32-bit parts, low half first: 01 02 03 04 gives
  // 0x04030201 and the next four bytes give 0x08070605.
  EXPECT_EQ(s_.first_immediate.value, 0x04030201u);
  EXPECT_EQ(s_.second_immediate.value, 0x08070605u);
  ASSERT_EQ(decode("67 a0 11 22 33 44"), 0);
  // Prefix 67 takes the address size from 8 to 4 in 64-bit mode and from 4 to 2 in 32-bit mode.
  // The memory offset of A0 is as wide as the address, so it takes four bytes here and two in the
  // next case.
  EXPECT_EQ(s_.address_size, 4);
  ASSERT_EQ(decode("67 a0 11 22", false), 0);
  EXPECT_EQ(s_.address_size, 2);
  EXPECT_EQ(s_.first_immediate.value, 0x00002211u);
  ASSERT_EQ(decode("ff d0"), 0);  // CALL rax: 64-bit operands
  EXPECT_EQ(s_.operand_size, 8);
  // The W bit is the top bit of the third prefix byte, set in FD and clear in the 7C of the VADDPS
  // row above, and it widens the operands to 8 bytes.
  ASSERT_EQ(decode("62 f1 fd 48 58 c1"), 0);  // EVEX.W1: VADDPD
  EXPECT_EQ(s_.operand_size, 8);
}

TEST_F(InsnDecode, PartsHoldTheirValues) {
  ASSERT_EQ(decode("c8 10 00 f1"), 0);
  EXPECT_EQ(s_.first_immediate.value, 0x10u);
  EXPECT_EQ(s_.second_immediate.value, 0xFFFFFFF1u);  // sign-extended
  ASSERT_EQ(decode("9a 78 56 34 12 08 00", false), 0);
  // In a far call the offset comes first and the segment selector after it, so the two land in the
  // first and second immediate.
  EXPECT_EQ(s_.first_immediate.value, 0x12345678u);
  EXPECT_EQ(s_.second_immediate.value, 0x8u);
  ASSERT_EQ(decode("8b 44 24 f8"), 0);
  // ModRM 0x44 has mod 1 and rm 4, which calls for a SIB byte and an 8-bit displacement. F8 is
  // then sign-extended to 0xFFFFFFF8, that is -8.
  EXPECT_EQ(s_.modrm_byte.value, 0x44u);
  EXPECT_EQ(s_.sib_byte.value, 0x24u);
  EXPECT_EQ(s_.displacement.value, 0xFFFFFFF8u);
  ASSERT_EQ(decode("0f 01 f9"), 0);
  EXPECT_EQ(s_.modrm_byte.bytes[0], 0xF9);
  ASSERT_EQ(decode("c4 e2 79 00 c1"), 0);
  EXPECT_EQ(s_.vex_bytes.count, 3);
  ASSERT_EQ(decode("c5 f9 71 d1 04"), 0);
  EXPECT_EQ(s_.vex_bytes.count, 2);
  // The two-byte form has no W bit; where the three-byte form keeps W, its last byte has an R bit.
  // Clearing it turns F9 into 79 and puts the byte in slot 2, so both forms can be read from the
  // same place. The count stays 2, the number of bytes really consumed.
  EXPECT_EQ(s_.vex_bytes.bytes[2], 0x79);  // byte 1 with W clear
}

TEST_F(InsnDecode, VexBytesAreNoPrefixOutsideLongModeBelowC0) {
  ASSERT_EQ(decode("c4 00", false), 0);
  // Outside 64-bit mode C4 is a VEX prefix only if the next byte has both top bits set. Here that
  // byte is 00, so C4 is the opcode LES and 00 is its ModRM byte.
  EXPECT_EQ(s_.vex_bytes.count, 0);
  EXPECT_EQ(s_.opcode_bytes.bytes[0], 0xC4);
  EXPECT_EQ(s_.modrm_byte.count, 1);
}

TEST_F(InsnDecode, SetupCutsTheLengthTo15) {
  std::vector<uint8_t> bytes(20, 0x90);
  early::insn_setup(&s_, bytes.data(), 20, true);
  // An x86 instruction is at most 15 bytes long, so the rest of a longer buffer is out of bounds
  // for the decoder.
  EXPECT_EQ(s_.end - s_.start, 15);
  EXPECT_EQ(s_.operand_size, 4);
  EXPECT_EQ(s_.address_size, 8);
  early::insn_setup(&s_, bytes.data(), -1, false);
  // A negative length counts as an empty buffer; otherwise end would lie before start.
  EXPECT_EQ(s_.end, s_.start);
  EXPECT_EQ(s_.address_size, 4);
  // Fifteen prefixes before an opcode at byte 16: the opcode lies past the cut.
  std::vector<uint8_t> long_one(15, 0x66);
  long_one.push_back(0x90);
  // All 15 bytes inside the cut are prefixes, so the decoder runs out before any opcode although a
  // 16th byte was passed in.
  EXPECT_EQ(early::insn_decode_buffer(&s_, long_one.data(), 16, 1), -61);
}

// The way the #VC handler drives it: its own set-up, then the immediate stage alone.
TEST_F(InsnDecode, ImmediateStageRunsTheStagesBefore) {
  const uint8_t bytes[15] = {0xE4, 0x71};
  early::insn_state s{};
  // Set by hand are the bounds, the cursor, the mode and the default sizes of 64-bit code. The
  // rest must be zero, since a done flag that was already set would make its stage be skipped.
  s.start = s.cursor = bytes;
  s.end = bytes + 15;
  s.long_mode = 1;
  s.operand_size = 4;
  s.address_size = 8;
  ASSERT_EQ(early::insn_read_immediate(&s), 0);
  EXPECT_EQ(s.cursor - s.start, 2);
  // A stage is marked done even when the instruction lacks that part: IN AL, imm8 has no ModRM
  // byte, so its part is done with a count of 0. Readers must check the count to learn whether a
  // byte was there.
  EXPECT_TRUE(s.opcode_bytes.done && s.modrm_byte.done && s.sib_byte.done && s.displacement.done &&
              s.first_immediate.done);
  EXPECT_EQ(s.first_immediate.value, 0x71u);
  EXPECT_EQ(s.modrm_byte.count, 0);
  // A second call changes nothing.
  ASSERT_EQ(early::insn_read_immediate(&s), 0);
  EXPECT_EQ(s.cursor - s.start, 2);
}

TEST_F(InsnDecode, Queries) {
  ASSERT_EQ(decode("48 8b 05 10 00 00 00"), 0);
  // ModRM 05 has mod 0 and rm 5. That means relative to RIP in 64-bit mode but a plain 32-bit
  // address in 32-bit mode, so the query depends on the mode as well as the byte.
  EXPECT_TRUE(early::insn_is_rip_relative(&s_));
  ASSERT_EQ(decode("8b 05 10 00 00 00", false), 0);
  EXPECT_FALSE(early::insn_is_rip_relative(&s_));
  ASSERT_EQ(decode("f3 a4"), 0);
  EXPECT_TRUE(early::insn_has_rep(&s_));
  ASSERT_EQ(decode("66 f2 a4"), 0);
  // F2 counts as a repeat prefix just as F3 does, and another prefix in front of it does not hide
  // it.
  EXPECT_TRUE(early::insn_has_rep(&s_));
  ASSERT_EQ(decode("66 a4"), 0);
  EXPECT_FALSE(early::insn_has_rep(&s_));
}

}  // namespace
