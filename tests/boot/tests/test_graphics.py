"""The frame buffer the kernel is handed: kimage's EFI entry stub describes the firmware's Graphics
Output Protocol frame buffer in screen_info, switches its mode as "video=efifb:" asks, and leaves
screen_info zero when no display has a frame buffer. The test kernel reports screen_info and the
display device's BAR 0 (through PCI configuration space) and, when asked, holds still for a
screendump."""

from harness import qemu
from harness.bed import boot_test
from harness.screen import read_ppm
from tests.checks import expect_equal, expect_in
from tests.test_kimage import KIMAGE, expect_kernel_ran

DISPLAY_SLOT = "00:03.0"  # where each case puts the display that has the frame buffer
BGR = "8,16,8,8,8,0,8,24"  # red, green, blue and reserved (size, position) of 32-bit BGR pixels
SCREEN_KEYS = ("lfb_width", "lfb_height", "lfb_depth", "lfb_linelength", "lfb_size", "lfb_pages",
               "lfb_capabilities", "lfb_base", "orig_video_isVGA")

DISPLAY_CASES = {
    # case -> (display devices, whether screen_info describes a frame buffer)
    "none": ((), False),
    "std-vga": (("VGA,addr=0x3",), True),
    "virtio-vga": (("virtio-vga,addr=0x3",), True),
    # virtio-gpu has no frame buffer: its GOP draws through block transfers only.
    "virtio-gpu": (("virtio-gpu-pci,addr=0x3",), False),
    # The GOP without a frame buffer comes first and is passed over.
    "virtio-gpu-then-vga": (("virtio-gpu-pci,addr=0x2", "VGA,addr=0x3"), True),
}


def expect_screen_zero(r) -> None:
    for key in SCREEN_KEYS:
        expect_equal(int(r[key], 0), 0, key)
    expect_equal(r["lfb_colours"], "0,0,0,0,0,0,0,0", "lfb_colours")


def expect_frame_buffer(r, width=None, height=None) -> None:
    """screen_info describes the display's 32-bit BGR frame buffer at its BAR 0."""
    expect_equal(r["orig_video_isVGA"], "0x70", "orig_video_isVGA (EFI frame buffer)")
    w, h = int(r["lfb_width"]), int(r["lfb_height"])
    if width is not None:
        expect_equal((w, h), (width, height), "frame-buffer size")
    expect_equal(int(r["lfb_depth"]), 32, "lfb_depth")
    line = int(r["lfb_linelength"])
    if line < 4 * w:
        raise AssertionError(f"lfb_linelength {line} shorter than {w} pixels of 4 bytes")
    expect_equal(int(r["lfb_size"]), line * h, "lfb_size")
    expect_equal(r["lfb_colours"], BGR, "colour fields")
    expect_equal(r["lfb_pages"], "1", "pages")
    expect_equal(r["lfb_capabilities"], "0x1", "capabilities (below 4 GiB)")
    config = r["pci_config.0"].split(",")
    expect_equal(config[0], DISPLAY_SLOT, "display slot")
    bar0 = int(config[5], 16) & ~0xF
    expect_equal(int(r["lfb_base"], 16), bar0, "lfb_base is the display's BAR 0")


@boot_test(needs=KIMAGE, cases=DISPLAY_CASES)
def frame_buffer(bed, case):
    """With a display that has a linear frame buffer, screen_info is that GOP mode's description;
    without one (no display, or a GOP of block transfers only) it stays zero."""
    devices, described = case
    b = bed.boot(kernel=bed.build.kimage, append=f"console=ttyS0 test_kernel.pci={DISPLAY_SLOT}",
                 display=devices).expect_success()
    r = b.report
    expect_kernel_ran(r)
    if described:
        expect_frame_buffer(r)
    else:
        expect_screen_zero(r)


@boot_test(needs=KIMAGE)
def mode_switch(bed):
    """"video=efifb:800x600" switches the GOP to that mode before the kernel starts: screen_info
    says 800x600 and the screen the kernel leaves alone has that size."""
    dump = bed.path("screen.ppm")
    append = f"console=ttyS0 video=efifb:800x600 test_kernel.hold test_kernel.pci={DISPLAY_SLOT}"
    b = bed.boot(kernel=bed.build.kimage, append=append, display=("VGA,addr=0x3",),
                 screendump=("test_kernel_holding=", dump)).expect_success()
    r = b.report
    expect_kernel_ran(r)
    expect_frame_buffer(r, 800, 600)
    expect_equal(int(r["lfb_linelength"]), 3200, "lfb_linelength")
    width, height, _ = read_ppm(dump)
    expect_equal((width, height), (800, 600), "screendump size")


@boot_test(needs=KIMAGE, timeout=120)
def mode_list(bed):
    """"video=efifb:list" lists every mode on the console and waits ten seconds for a key that
    never comes, then boots on in the mode that was current."""
    markers = tuple(m for m in qemu.DEFAULT_HANG_MARKERS if m != "Press any key")
    b = bed.boot(kernel=bed.build.kimage, append=f"console=ttyS0 video=efifb:list test_kernel.pci={DISPLAY_SLOT}",
                 display=("VGA,addr=0x3",), hang_markers=markers, timeout=90).expect_success()
    r = b.report
    expect_kernel_ran(r)
    expect_frame_buffer(r)
    console = b.console
    expect_in("Available graphics modes are 0-", console, "serial console")
    expect_in("  * = current mode\n  - = unusable mode\n", console, "serial console")
    expect_in("\nPress any key to continue (or wait 10 seconds)\n", console, "serial console")
    current = [line for line in console.split("\n") if line.startswith("Mode ") and line[9] == "*"]
    expect_equal(len(current), 1, "modes marked current")
    expect_in(f"Resolution {r['lfb_width']}x{r['lfb_height']}-bgr", current[0], "current mode line")
    if "EFI stub: ERROR" in console:
        raise AssertionError("the stub reported an error while waiting")
