// What the setup asks the BIOS: the E820, E801 and 88h memory sizes and the EDD disk records.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "fake-bios.h"

namespace {

using namespace early::setup;
namespace host = early::setup::host;

// The first 20 bytes are laid out as an E820 record (8 for the address, 8 for the size, 4 for the
// type), so the fake can copy them out raw. Keep the field order.
struct Row {
  uint64_t addr, size;
  uint32_t type;
};

class BiosQueriesTest : public setup_test::SetupTest {
 protected:
  // An E820 BIOS with these rows; reply_without_smap: the index of the reply that loses "SMAP".
  void e820_bios(std::vector<Row> rows, int reply_without_smap = -1) {
    // EBX is the row index. With three rows the replies carry 1, 2 and then 0, and 0 ends the
    // walk. A request without the "SMAP" signature in EDX, with a record size other than 20 or
    // with an index past the rows is declined, and dispatch then reports it with the carry flag.
    bios = [rows, reply_without_smap](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
      if (interrupt != 0x15 || in.eax != 0xE820) return false;
      if (in.edx != 0x534D4150 || in.ecx != 20 || in.ebx >= rows.size()) return false;
      const Row &r = rows[in.ebx];
      memcpy(host::buffer_at(in.di), &r, 20);
      // The default of -1 matches no reply, because an EBX that large was already turned away by
      // the bounds check.
      out.eax = static_cast<int>(in.ebx) == reply_without_smap ? 0 : 0x534D4150;
      out.ebx = in.ebx + 1 < rows.size() ? in.ebx + 1 : 0;
      return true;
    };
  }
};

TEST_F(BiosQueriesTest, E820RowsUntilTheLastOne) {
  e820_bios({{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x1FF00000, 1}});
  detect_memory();
  ASSERT_EQ(setup_boot_params.e820_entries, 3);
  EXPECT_EQ(uint64_t{setup_boot_params.e820_table[2].addr}, 0x100000u);
  EXPECT_EQ(uint64_t{setup_boot_params.e820_table[2].size}, 0x1FF00000u);
  EXPECT_EQ(uint32_t{setup_boot_params.e820_table[1].type}, 2u);
}

// The third reply loses its signature after two good rows have been delivered. The expected count
// is 0 rather than 2, so rows already taken must be dropped too.
TEST_F(BiosQueriesTest, E820ReplyWithoutSignatureDiscardsEverything) {
  e820_bios({{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x1000, 1}}, 2);
  detect_memory();
  EXPECT_EQ(setup_boot_params.e820_entries, 0);
}

TEST_F(BiosQueriesTest, E820StopsAt128Rows) {
  std::vector<Row> rows;
  for (uint64_t i = 0; i < 200; ++i) rows.push_back({i * 0x1000, 0x1000, 1});
  e820_bios(rows);
  detect_memory();
  EXPECT_EQ(setup_boot_params.e820_entries, 128);
  // Row 127 starts at 127 * 0x1000 = 0x7F000: the first 128 of the 200 rows are kept, in order.
  EXPECT_EQ(uint64_t{setup_boot_params.e820_table[127].addr}, 127u * 0x1000);
}

// AX and CX count KiB from 1 MiB up, BX and DX count 64 KiB blocks from 16 MiB up. In the first
// case 0x1000 blocks << 6 give 0x40000 KiB, plus 0x3C00 KiB below the 16 MiB line, 0x43C00 in all.
TEST_F(BiosQueriesTest, E801AndThe88hSize) {
  struct Case {
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t alt_mem_k;
  } cases[] = {
      {0x3C00, 0x1000, 0, 0, false, (0x1000u << 6) + 0x3C00},  // a full 15 MiB: the rest in 64 KiB
      {0, 0, 0x3C00, 0x0010, false, (0x10u << 6) + 0x3C00},    // CX/DX take precedence
      {0x2000, 0x1000, 0, 0, false, 0x2000},                   // a hole: only what lies below
      {0x3C01, 0x1000, 0, 0, false, 0},                        // impossible: ignored
      {0x3C00, 0x1000, 0, 0, true, 0},                         // carry: no answer
  };
  for (const Case &c : cases) {
    // Clears the previous case's result, which could otherwise show through in the cases that
    // expect 0.
    setup_boot_params = {};
    bios = [c](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
      if (interrupt != 0x15) return false;
      if (in.ax == 0xE801) {
        out.ax = c.ax, out.bx = c.bx, out.cx = c.cx, out.dx = c.dx;
        // The registers are filled in even with carry set, so the last case differs from the first
        // in this flag alone. Returning true keeps the flag as it is set here.
        if (c.carry) out.eflags |= kFlagCarry;
        return true;
      }
      // Answered in each case, whatever E801 said, so ext_mem_k is expected to be independent of
      // alt_mem_k. The E820 call matches neither branch and fails with carry.
      if (in.ah == 0x88) {
        out.ax = 0xFC00;
        return true;
      }
      return false;
    };
    detect_memory();
    EXPECT_EQ(setup_boot_params.alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.cx;
    EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xFC00);
  }
}

// Disks 0x80 up to 0x80 + count - 1 with extensions and a boot sector; geometry of the legacy
// call only where it does not fail.
class EddTest : public BiosQueriesTest {
 protected:
  // The heap has to be set up after the base SetUp, which clears setup_hdr and the heap pointers.
  void SetUp() override {
    BiosQueriesTest::SetUp();
    use_heap();
  }
  // The default of 0 fails no drive, since drive numbers below 0x80 never reach the geometry
  // branch.
  void disks(unsigned count, uint8_t failing_geometry = 0) {
    bios = [count, failing_geometry](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
      if (interrupt != 0x13 || in.dl < 0x80 || in.dl >= 0x80 + count) return false;
      switch (in.ah) {
        case 0x41:
          // The extensions check is a handshake: the caller passes 0x55AA in BX and finds the
          // bytes swapped on return. AH and CX come back in the record as version and interface
          // support.
          if (in.bx != 0x55AA) return false;
          out.bx = 0xAA55, out.ah = 0x30, out.cx = 0x7;
          return true;
        case 0x48: {
          uint8_t *params = static_cast<uint8_t *>(host::buffer_at(in.si));
          EXPECT_EQ(params[0], 74);  // the caller says how much it takes
          params[24] = 0x00, params[25] = 0x02;  // 512 bytes per sector
          // Marks the parameters with the drive number, so that a test can tell they were copied
          // to the right record.
          params[16] = in.dl;
          return true;
        }
        case 0x08:
          if (in.dl == failing_geometry) return false;
          // CH holds the low eight cylinder bits; CL holds the top two in bits 7-6 and the sector
          // count in bits 5-0. All ones thus give cylinder 0x3FF and 0x3F sectors.
          out.ch = 0xFF, out.cl = 0xFF, out.dh = 0x0F;
          return true;
        case 0x02: {
          uint8_t *sector = static_cast<uint8_t *>(host::buffer_at(in.bx));
          // Each disk gets its own signature, 0xD15C0080 for drive 0x80, so a value stored under
          // the wrong index is noticed.
          const uint32_t signature = 0xD15C0000u + in.dl;
          memcpy(sector + 0x1B8, &signature, 4);
          sector[510] = 0x55, sector[511] = 0xAA;
          return true;
        }
      }
      return false;
    };
  }
  // A record takes 82 bytes: 8 of its own, then the 74 bytes of drive parameters.
  const uint8_t *record(unsigned i) const { return setup_boot_params.eddbuf + i * 82; }
};

// The two tables have different limits: the seventh drive gets no record, but its signature is
// still stored.
TEST_F(EddTest, SevenDrivesSixRecordsSevenSignatures) {
  disks(7, 0x81);
  set_setup_cmdline("root=/dev/sda");
  query_edd();
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
  EXPECT_EQ(record(0)[0], 0x80);
  EXPECT_EQ(record(0)[1], 0x30);                        // version
  EXPECT_EQ(record(0)[2], 7);                           // interface support
  EXPECT_EQ(record(0)[4] | record(0)[5] << 8, 0x3FF);   // max cylinder from CH and CL's top bits
  EXPECT_EQ(record(0)[6], 0x0F);                        // max head
  EXPECT_EQ(record(0)[7], 0x3F);                        // sectors per track
  EXPECT_EQ(record(0)[8 + 16], 0x80);                   // the 74-byte parameters follow
  // A legacy geometry call that fails leaves the geometry 0.
  EXPECT_EQ(record(1)[0], 0x81);
  EXPECT_EQ(record(1)[4] | record(1)[5] << 8 | record(1)[6] | record(1)[7], 0);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[i], 0xD15C0080u + i);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[7], 0u);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 7);
  EXPECT_EQ(screen, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(EddTest, OptionsAndQuiet) {
  struct Case {
    const char *cmdline;
    uint32_t address;
    bool probed, sectors_read;
    const char *printed;
  } cases[] = {
      {"edd=off", 0x20000, false, false, ""},
      {"edd=skipmbr", 0x20000, true, false, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"edd=skip quiet", 0x20000, true, false, ""},
      {"edd=on", 0x20000, true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"edd=off", 0x200000, true, true, ""},  // above 1 MiB: unreadable, so no option and quiet
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // Both counts, the screen and the call log outlive a case. Left alone, count_calls would still
    // find the previous case's probes and reads.
    setup_boot_params.eddbuf_entries = 0;
    setup_boot_params.edd_mbr_sig_buf_entries = 0;
    screen.clear();
    calls.clear();
    disks(1);
    set_setup_cmdline(c.cmdline, c.address);
    query_edd();
    // Function 0x41 shows that drives were probed at all, function 0x02 that a boot sector was
    // read.
    EXPECT_EQ(count_calls(0x13, 0x41) > 0, c.probed);
    EXPECT_EQ(count_calls(0x13, 0x02) > 0, c.sectors_read);
    EXPECT_EQ(screen, c.printed);
  }
}

TEST_F(EddTest, NoHeapNoBootSectors) {
  // Takes back the heap that SetUp provided. Both drives must still get their records; only the
  // sector reads are given up.
  heap_end = 0;
  disks(2);
  set_setup_cmdline("");
  query_edd();
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 2);
  EXPECT_EQ(count_calls(0x13, 0x02), 0u);
}

}  // namespace
