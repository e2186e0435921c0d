// The generated attribute tables against the rows and counts the opcode maps fix, and the table
// set that init_insn_attr_tables stores: exactly the tables that exist, nothing else.
#include "early-boot/decoder/insn.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

using early::escape_attr_tables;
using early::group_attr_tables;
using early::opcode_attr_table;
using early::vex_attr_tables;

class InsnTables : public ::testing::Test {
 protected:
  void SetUp() override { early::init_insn_attr_tables(); }
};

TEST_F(InsnTables, FirstByteTableHasItsTellingRows) {
  unsigned nonzero = 0;
  for (uint32_t word : opcode_attr_table) nonzero += word != 0;
  EXPECT_EQ(nonzero, 224u);

  const std::pair<uint8_t, uint32_t> rows[] = {
      {0x0F, 0x20},     {0x66, 0x1},      {0xF3, 0x2},       {0xF2, 0x3},     {0xC5, 0x800D},
      {0xC4, 0x800E},   {0x62, 0x800F},   {0xD5, 0x1010},    {0x00, 0x8000},  {0x6A, 0x11000},
      {0x8F, 0x18100},  {0x9A, 0x4005000}, {0xB8, 0x7000},   {0xC8, 0x22000}, {0xE8, 0x816000},
      {0xF6, 0x8300},   {0xFF, 0x8480},
  };
  for (auto [byte, word] : rows) EXPECT_EQ(opcode_attr_table[byte], word) << std::hex << unsigned(byte);
  for (unsigned byte = 0x40; byte <= 0x4F; ++byte) EXPECT_EQ(opcode_attr_table[byte], 0xCu) << byte;
  for (unsigned byte = 0xA0; byte <= 0xA3; ++byte) EXPECT_EQ(opcode_attr_table[byte], 0x840000u) << byte;
}

TEST_F(InsnTables, EscapeTableOneHasItsTellingRows) {
  const uint32_t *escape1 = escape_attr_tables[1][0];
  ASSERT_NE(escape1, nullptr);
  EXPECT_EQ(escape1[0x38], 0x40u);
  EXPECT_EQ(escape1[0x3A], 0x60u);
  EXPECT_EQ(escape1[0x01], 0x8580u);
}

TEST_F(InsnTables, ExactlyTheListedTablesExist) {
  for (unsigned escape = 1; escape <= early::kInsnEscapeCount; ++escape)
    for (unsigned variant = 0; variant < early::kInsnVariantCount; ++variant)
      EXPECT_NE(escape_attr_tables[escape][variant], nullptr) << escape << "/" << variant;
  for (unsigned variant = 0; variant < early::kInsnVariantCount; ++variant) EXPECT_EQ(escape_attr_tables[0][variant], nullptr);

  const std::set<std::pair<unsigned, unsigned>> groups = {
      {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0}, {11, 2}, {13, 0},
      {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1}, {18, 0}, {18, 1}, {21, 0}, {21, 1},
      {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2}, {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0},
  };
  for (unsigned group = 0; group <= early::kInsnGroupCount; ++group)
    for (unsigned variant = 0; variant < early::kInsnVariantCount; ++variant)
      EXPECT_EQ(group_attr_tables[group][variant] != nullptr, groups.count({group, variant}) == 1)
          << "group " << group << " variant " << variant;

  for (unsigned map = 0; map < early::kInsnVexMapCount; ++map) {
    for (unsigned pp = 0; pp < early::kInsnVariantCount; ++pp) {
      const uint32_t *table = vex_attr_tables[map][pp];
      if (map >= 1 && map <= 3)
        EXPECT_EQ(table, escape_attr_tables[map][pp]) << map << "/" << pp;
      else if ((map >= 4 && map <= 6) || (map == 7 && pp != 1))
        EXPECT_NE(table, nullptr) << map << "/" << pp;
      else
        EXPECT_EQ(table, nullptr) << map << "/" << pp;
    }
  }
}

// Bit 24 is unused, and every group an entry names is 1-31 with a ModRM byte to choose by.
TEST_F(InsnTables, NoEntryUsesBit24AndGroupsComeWithModrm) {
  auto check = [](const uint32_t *table, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      EXPECT_EQ(table[i] & (1u << 24), 0u) << i;
      if (early::insn_group_of(table[i])) EXPECT_TRUE(table[i] & early::kInsnModrm) << i;
    }
  };
  check(opcode_attr_table, 256);
  for (auto &variants : vex_attr_tables)
    for (const uint32_t *table : variants)
      if (table) check(table, 256);
  for (auto &variants : group_attr_tables)
    for (const uint32_t *table : variants)
      if (table)
        for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(table[i] & (early::kInsnGroupMask | (1u << 24)), 0u);
}

TEST_F(InsnTables, LookupsFollowVariantsAndMissingTables) {
  EXPECT_EQ(early::insn_last_prefix_id(0x66), 1);
  EXPECT_EQ(early::insn_last_prefix_id(0xF3), 2);
  EXPECT_EQ(early::insn_last_prefix_id(0xF2), 3);
  EXPECT_EQ(early::insn_last_prefix_id(0xF0), 0);
  EXPECT_EQ(early::insn_last_prefix_id(0x00), 0);

  const uint32_t escape1 = 1u << early::kInsnEscapeShift;
  // 0F B8: nothing without a prefix, POPCNT (ModRM) with F3.
  EXPECT_TRUE(early::insn_escape_attr(0xB8, 0, escape1) & early::kInsnVariants);
  EXPECT_TRUE(early::insn_escape_attr(0xB8, 2, escape1) & early::kInsnModrm);
  // 0F BC with 66 is BSF at operand size 16: the variant keeps the base form's ModRM.
  EXPECT_TRUE(early::insn_escape_attr(0xBC, 1, escape1) & early::kInsnModrm);
  // No escape bits: no table.
  EXPECT_EQ(early::insn_escape_attr(0x10, 0, 0), 0u);

  // Group 1 has no table: the row's attributes stand.
  const uint32_t grp1 = opcode_attr_table[0x80];
  EXPECT_EQ(early::insn_group_attr(0xC0, 0, grp1), grp1 & ~early::kInsnGroupMask);
  // F6 /0 is TEST Eb,Ib; F6 /2 is NOT Eb.
  EXPECT_EQ(early::insn_immediate_of(early::insn_group_attr(0x00, 0, opcode_attr_table[0xF6])), early::kInsnImmByte);
  EXPECT_EQ(early::insn_immediate_of(early::insn_group_attr(0x10, 0, opcode_attr_table[0xF6])), 0);
  // Group 10 has no 66 variant table: with 66 the member's variant is missing and the row stands.
  const uint32_t grp6 = escape_attr_tables[1][0][0x00];
  EXPECT_EQ(early::insn_group_attr(0x30, 1, grp6), grp6 & ~early::kInsnGroupMask);

  EXPECT_EQ(early::insn_vex_attr(0x58, 32, 0), 0u);
  EXPECT_EQ(early::insn_vex_attr(0x58, 1, 4), 0u);
  EXPECT_EQ(early::insn_vex_attr(0x58, 0, 0), 0u);
  EXPECT_EQ(early::insn_vex_attr(0xF8, 7, 1), 0u);  // map 7 has no pp 1 table
  EXPECT_TRUE(early::insn_vex_attr(0x58, 1, 1) & early::kInsnVexAllowed);  // VADDPD
  EXPECT_TRUE(early::insn_vex_attr(0x58, 5, 0) & early::kInsnEvexOnly);    // VADDPH
}

}  // namespace
