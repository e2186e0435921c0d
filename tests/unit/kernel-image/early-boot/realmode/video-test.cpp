// The setup's video: what it records of the mode the BIOS left, the "ask" menu's layout and the
// reading of a typed mode, and setting a mode by number or menu position.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "early-boot/realmode/video.h"
#include "fake-bios.h"

namespace {

using namespace early::setup;
namespace host = early::setup::host;

class VideoTest : public setup_test::SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    uint8_t *bda = host::far_memory();
    bda[0x44A] = 80;
    bda[0x484] = 24;
    bda[0x485] = 16;
    use_heap();
    // Attribute and graphics controllers in a text mode.
    port_read = [](uint16_t port) -> int {
      if (port == 0x3DA || port == 0x3C1) return 0;
      if (port == 0x3CF) return 0x0E;
      return -1;
    };
  }
  // A VGA BIOS in mode 3 whose last mode set kept the screen (AL bit 7), with no VESA.
  void vga_bios() {
    bios = [this](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
      if (interrupt != 0x10) return false;
      if (in.ah == 0x0F) {
        out.al = static_cast<uint8_t>(mode | 0x80), out.bh = 0, out.ah = 80;
        return true;
      }
      if (in.ah == 0x03) {
        out.dx = 0x0507, out.cx = 0x0D0E;  // row 5, column 7, a visible cursor
        return true;
      }
      if (in.ah == 0x12 && in.bl == 0x10) {
        out.bx = 0x0003;
        return true;
      }
      if (in.ax == 0x1A00) {
        out.al = 0x1A;
        return true;
      }
      if (in.ah == 0x00) {
        mode = in.al;
        return true;
      }
      return in.ah == 0x11 || in.ah == 0x12 || in.ah == 0x02;
    };
  }
  uint8_t mode = 3;
};

TEST_F(VideoTest, RecordsTheModeWithoutItsKeepBit) {
  vga_bios();
  setup_boot_params.hdr.vid_mode = kVideoCurrent;
  set_video();
  const boot_protocol::screen_info &si = setup_boot_params.screen_info;
  EXPECT_EQ(si.orig_video_mode, 3);
  EXPECT_EQ(si.orig_video_cols, 80);
  EXPECT_EQ(si.orig_video_lines, 25);
  EXPECT_EQ(si.orig_video_points, 16);
  EXPECT_EQ(si.orig_x, 7);
  EXPECT_EQ(si.orig_y, 5);
  EXPECT_EQ(si.flags & 1, 0);
  EXPECT_EQ(si.orig_video_isVGA, 1);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, kVideoCurrent);
  EXPECT_EQ(count_calls(0x10, 0x00), 0u);  // the current mode is kept, not set
}

TEST_F(VideoTest, ExtendedModeIsSetAndTheScreenComesBack) {
  vga_bios();
  uint8_t *text = host::far_memory() + 0xB8000;
  text[0] = 'A', text[1] = 0x1F;
  text[24 * 160] = 'Z', text[24 * 160 + 1] = 0x1E;
  setup_boot_params.hdr.vid_mode = kVideoExtended;  // 80x50
  set_video();
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, kVideoExtended);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 50);
  EXPECT_EQ(text[0], 'A');
  EXPECT_EQ(text[1], 0x1F);
  EXPECT_EQ(text[24 * 160], 'Z');
  EXPECT_EQ(text[30 * 160], ' ');  // below the old screen: blanks of attribute 7
  EXPECT_EQ(text[30 * 160 + 1], 0x07);
  EXPECT_EQ(setup_boot_params.screen_info.orig_x, 7);  // the cursor put back
  EXPECT_EQ(setup_boot_params.screen_info.orig_y, 5);
}

TEST_F(VideoTest, UndefinedModeAsksAgain) {
  vga_bios();
  setup_boot_params.hdr.vid_mode = 0x0333;
  press(" ");  // at the question: keep the current mode
  set_video();
  EXPECT_EQ(printed().rfind("Undefined video mode number: 333\n"
                                     "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n",
                                     0),
            0u);
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, kVideoCurrent);
}

TEST_F(VideoTest, MenuOfOneColumnAndAChoiceByKey) {
  vga_bios();
  setup_boot_params.hdr.vid_mode = kVideoAsk;
  press("x\r1\r");  // a wrong key beeps, ENTER opens the menu, 1 is the second mode
  set_video();
  EXPECT_EQ(printed(),
            "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
            "\a"
            "Mode: Resolution:  Type: \n"
            "0 F00   80x25      VGA   \n"
            "1 F01   80x50      VGA   \n"
            "2 F02   80x43      VGA   \n"
            "3 F03   80x28      VGA   \n"
            "4 F05   80x30      VGA   \n"
            "5 F06   80x34      VGA   \n"
            "6 F07   80x60      VGA   \n"
            "Enter a video mode or \"scan\" to scan for additional modes: 1\n");
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, 1);
  EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 50);
}

TEST_F(VideoTest, TwentyModesTakeThreeColumns) {
  static mode_info many[20];
  for (uint16_t i = 0; i < 20; ++i) many[i] = {static_cast<uint16_t>(0x200 + i), 640, 480, static_cast<uint16_t>(i ? 32 : 0)};
  video_cards[1] = {"VESA", many, 20, false, 0x200, 0x200};
  display_menu();
  const std::string s = printed();
  EXPECT_EQ(s.substr(0, s.find('\n') + 1),
            "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \n");
  EXPECT_NE(s.find("0 200  640x480     VESA  1 201  640x480x32  VESA  2 202  640x480x32  VESA  \n"), std::string::npos);
  EXPECT_NE(s.find("i 212  640x480x32  VESA  j 213  640x480x32  VESA  \n"), std::string::npos);
}

TEST_F(VideoTest, TypedEntries) {
  struct Case {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"", kVideoCurrent}, {"scan", kVideoScan}, {"SCAN", kVideoScan}, {"0f01", 0x0F01},
      {"a", 10},           {"z", 35},            {"317", 0x317},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_mode_entry(c.text, strlen(c.text)), c.value) << c.text;

  press("12\b\b\b3x-\r");  // backspace past the start deletes nothing more; '-' is no entry
  EXPECT_EQ(read_mode_entry(), 3u * 16 + ('x' - 0x57));
  EXPECT_EQ(printed(), "12\b \b\b \b3x\n");
}

TEST_F(VideoTest, VesaModesTheBiosDescribes) {
  vga_bios();
  // A VBE 3.0 controller listing a text mode, a linear 32-bit mode, a mode it will not describe,
  // a banked-only mode and one past 0x1FF.
  const uint16_t list[] = {0x108, 0x118, 0x119, 0x101, 0x4F00, 0xFFFF};
  memcpy(host::far_memory() + 0x30000, list, sizeof(list));
  auto base = bios;
  bios = [base](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
    if (interrupt != 0x10 || in.ah != 0x4F) return base(interrupt, in, out);
    uint8_t *buffer = static_cast<uint8_t *>(host::buffer_at(in.di));
    if (in.ax == 0x4F00) {
      memcpy(buffer, "VESA", 4);
      buffer[4] = 0x00, buffer[5] = 0x03;                                   // version 3.0
      buffer[14] = 0x00, buffer[15] = 0x00, buffer[16] = 0x00, buffer[17] = 0x30;  // list at 3000:0000
      out.ax = 0x004F;
      return true;
    }
    if (in.ax == 0x4F01) {
      if (in.cx == 0x119) return true;  // AX stays 4F01h: not described
      const uint16_t attributes = in.cx == 0x108 ? 0x0F : in.cx == 0x118 ? 0x9B : 0x1B;
      memcpy(buffer, &attributes, 2);
      const uint16_t width = in.cx == 0x108 ? 80 : 1024, height = in.cx == 0x108 ? 60 : 768;
      memcpy(buffer + 18, &width, 2);
      memcpy(buffer + 20, &height, 2);
      buffer[24] = 1;                                   // planes
      buffer[25] = in.cx == 0x108 ? 0 : 32;             // bits per pixel
      buffer[27] = in.cx == 0x108 ? 0 : 6;              // direct colour
      out.ax = 0x004F;
      return true;
    }
    return false;
  };
  vga_detect_adapter();  // as set_video does before it probes
  probe_cards(false);
  const card_info &vesa = video_cards[1];
  ASSERT_EQ(vesa.mode_count, 2);
  EXPECT_EQ(vesa.modes[0].mode, 0x308);
  EXPECT_EQ(vesa.modes[0].x, 80);
  EXPECT_EQ(vesa.modes[0].depth, 0);
  EXPECT_EQ(vesa.modes[1].mode, 0x318);
  EXPECT_EQ(vesa.modes[1].depth, 32);
}

TEST_F(VideoTest, ScanListsTheBiosModesToo) {
  vga_bios();
  // Mode 0x54 is a text mode the BIOS has; every other one it refuses (AH=0Fh keeps the old mode).
  auto base = bios;
  bios = [base](uint8_t interrupt, const bios_regs &in, bios_regs &out) {
    if (interrupt == 0x10 && in.ah == 0x00 && in.al >= 0x14 && in.al != 0x54) return true;
    return base(interrupt, in, out);
  };
  setup_boot_params.hdr.vid_mode = kVideoAsk;
  press("\rscan\r ");
  press("\r");
  set_video();
  const std::string s = printed();
  EXPECT_NE(s.find("7 154   80x25      BIOS  \n"), std::string::npos) << s;
  EXPECT_EQ(setup_boot_params.hdr.vid_mode, kVideoCurrent);
  EXPECT_EQ(mode, 3);  // the mode before the scan was set again
}

}  // namespace
