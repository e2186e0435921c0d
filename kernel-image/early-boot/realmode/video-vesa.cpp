// The VESA driver (VBE, INT 10h AH=4Fh): the controller's text modes and its packed-pixel and
// direct-colour graphics modes with a linear frame buffer, which it sets with the frame buffer on
// (mode bit 14) and describes in screen_info; and the EDID block of the display.
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

constexpr uint16_t kVbeOk = 0x004F;
constexpr uint32_t kVesaSignature = 0x41534556;  // "VESA"
constexpr uint32_t kVbe2Signature = 0x32454256;  // "VBE2": asks for the VBE 2.0 fields
constexpr uint16_t kLinearFrameBuffer = 0x4000;  // mode-number bit 14 of function 02h

// Mode attributes (VBE 3.0, function 01h).
constexpr uint16_t kAttrSupported = 0x01;
constexpr uint16_t kAttrColour = 0x08;
constexpr uint16_t kAttrGraphics = 0x10;
constexpr uint16_t kAttrLinear = 0x80;
constexpr uint16_t kAttrTextMask = 0x15;  // supported, BIOS output, graphics
constexpr uint16_t kAttrTextValue = 0x05;
constexpr uint16_t kAttrLinearGraphics = kAttrSupported | kAttrColour | kAttrGraphics | kAttrLinear;
constexpr uint8_t kModelPackedPixel = 4;
constexpr uint8_t kModelDirectColour = 6;

struct __attribute__((packed)) vesa_general_info {
  uint32_t signature;
  uint16_t version;
  uint32_t vendor_string;
  uint32_t capabilities;
  uint32_t video_mode_ptr;  // segment:offset
  uint16_t total_memory;    // 64 KiB units
  uint8_t reserved[236];
  uint8_t oem_data[256];
};
static_assert(sizeof(vesa_general_info) == 512);

struct __attribute__((packed)) vesa_mode_info {
  uint16_t mode_attr;
  uint8_t win_attr[2];
  uint16_t win_grain, win_size, win_seg[2];
  uint32_t win_scheme;
  uint16_t logical_scan;
  uint16_t h_res, v_res;
  uint8_t char_width, char_height, memory_planes, bpp, banks, memory_layout, bank_size, image_planes, page_function;
  uint8_t rmask, rpos, gmask, gpos, bmask, bpos, resv_mask, resv_pos, dcm_info;
  uint32_t lfb_ptr;
  uint8_t reserved[256 - 44];
};
static_assert(sizeof(vesa_mode_info) == 256);

vesa_general_info general;
vesa_mode_info mode_buffer;

bool vbe_call(uint16_t ax, bios_regs &in, bios_regs &out) {
  in.ax = ax;
  setup_bios_call(0x10, &in, &out);
  return out.ax == kVbeOk;
}

bool read_mode_info(uint16_t vbe_mode) {
  bios_regs in, out;
  init_regs(in);
  in.cx = vbe_mode;
  in.di = segment_offset(&mode_buffer);
  memset(&mode_buffer, 0, sizeof(mode_buffer));
  return vbe_call(0x4F01, in, out);
}

// screen_info for the graphics mode just set from mode_buffer.
void store_graphics_params() {
  boot_protocol::screen_info &si = setup_boot_params.screen_info;
  si.orig_video_isVGA = boot_protocol::kVideoTypeVesaLfb;
  si.lfb_width = mode_buffer.h_res;
  si.lfb_height = mode_buffer.v_res;
  si.lfb_depth = mode_buffer.bpp;
  si.lfb_linelength = mode_buffer.logical_scan;
  si.lfb_base = mode_buffer.lfb_ptr;
  si.ext_lfb_base = 0;
  si.lfb_size = general.total_memory;  // 64 KiB units, as VBE counts
  si.pages = static_cast<uint16_t>(mode_buffer.image_planes + 1);
  si.vesa_attributes = mode_buffer.mode_attr;
  si.capabilities = general.capabilities;
  if (mode_buffer.memory_layout == kModelDirectColour) {
    si.red_size = mode_buffer.rmask;
    si.red_pos = mode_buffer.rpos;
    si.green_size = mode_buffer.gmask;
    si.green_pos = mode_buffer.gpos;
    si.blue_size = mode_buffer.bmask;
    si.blue_pos = mode_buffer.bpos;
    si.rsvd_size = mode_buffer.resv_mask;
    si.rsvd_pos = mode_buffer.resv_pos;
  } else {
    // A palette of 6-bit DAC entries.
    si.red_size = si.green_size = si.blue_size = 6;
    si.red_pos = si.green_pos = si.blue_pos = 0;
    si.rsvd_size = si.rsvd_pos = 0;
  }
  // The protected-mode interface (function 0Ah), for the kernel's frame-buffer driver.
  bios_regs in, out;
  init_regs(in);
  in.bx = 0;
  if (vbe_call(0x4F0A, in, out)) {
    si.vesapm_seg = out.es;
    si.vesapm_off = out.di;
  }
}

}  // namespace

int vesa_probe() {
  card_info &card = video_cards[static_cast<unsigned>(video_driver::vesa)];
  card.modes = nullptr;
  bios_regs in, out;
  init_regs(in);
  memset(&general, 0, sizeof(general));
  general.signature = kVbe2Signature;
  in.di = segment_offset(&general);
  if (!vbe_call(0x4F00, in, out) || general.signature != kVesaSignature || general.version < 0x0102) {
    general.version = 0;
    return 0;
  }
  card.modes = reinterpret_cast<mode_info *>((heap_next + 1) & ~uintptr_t{1});
  int count = 0;
  uint32_t list = (general.video_mode_ptr >> 16) * 16 + (general.video_mode_ptr & 0xFFFF);
  // A list without its 0xFFFF end stops where real mode stops reaching.
  for (; list + 2 <= kFarLimit; list += 2) {
    const uint16_t vbe_mode = far_read16(list);
    if (vbe_mode == 0xFFFF) break;
    if (vbe_mode > 0x1FF) continue;
    if (!heap_has(sizeof(mode_info) + 1)) break;
    // A mode the BIOS lists but will not describe is left out.
    if (!read_mode_info(vbe_mode)) continue;
    const uint16_t attr = mode_buffer.mode_attr;
    mode_info mi = {static_cast<uint16_t>(vbe_mode + kVideoFirstVesa), mode_buffer.h_res, mode_buffer.v_res, 0};
    if ((attr & kAttrTextMask) == kAttrTextValue) {
      // listed with depth 0
    } else if ((attr & kAttrLinearGraphics) == kAttrLinearGraphics &&
               (mode_buffer.memory_layout == kModelPackedPixel || mode_buffer.memory_layout == kModelDirectColour) &&
               mode_buffer.memory_planes == 1) {
      mi.depth = mode_buffer.bpp;
    } else {
      continue;
    }
    *static_cast<mode_info *>(heap_alloc(sizeof(mode_info), 2)) = mi;
    ++count;
  }
  return count;
}

int vesa_set_mode(const mode_info &mode) {
  const uint16_t vbe_mode = mode.mode - kVideoFirstVesa;
  if (!read_mode_info(vbe_mode)) return -1;
  const uint16_t attr = mode_buffer.mode_attr;
  bool graphics;
  if ((attr & kAttrTextMask) == kAttrTextValue) {
    graphics = false;
  } else if ((attr & kAttrLinearGraphics) == kAttrLinearGraphics) {
    graphics = true;
  } else {
    return -1;
  }
  bios_regs in, out;
  init_regs(in);
  in.bx = graphics ? vbe_mode | kLinearFrameBuffer : vbe_mode;
  if (!vbe_call(0x4F02, in, out)) return -1;
  graphic_mode = graphics;
  if (graphics) {
    store_graphics_params();
  } else {
    do_restore = true;
  }
  force_x = 0;
  force_y = 0;
  return 0;
}

void vesa_store_edid() {
  if (general.version < 0x0200) return;
  memset(setup_boot_params.edid_info, 0x13, sizeof(setup_boot_params.edid_info));
  bios_regs in, out;
  init_regs(in);
  in.bl = 0;  // capabilities
  in.es = 0;
  if (!vbe_call(0x4F15, in, out)) return;
  init_regs(in);
  in.bl = 1;  // read block 0
  in.di = segment_offset(setup_boot_params.edid_info);
  vbe_call(0x4F15, in, out);
}

}  // namespace early::setup
