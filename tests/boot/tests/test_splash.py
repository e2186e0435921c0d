"""The splash: a ".splash" bitmap drawn centred through the firmware's Graphics Output Protocol,
seen in a screendump of the machine's VGA screen while the stand-in kernel waits."""

import struct

from harness.bed import boot_test
from harness.screen import read_ppm
from tests.checks import expect_equal, expect_probe_ran

STUB = ("probe", "stub", "assemble")

WIDTH, HEIGHT = 40, 30
RED = (255, 0, 0)  # as the screen shows it; the file stores blue, green, red


def bmp24(width: int, height: int, rgb) -> bytes:
    """An uncompressed 24-bit bottom-up BMP of one colour, rows padded to 4 bytes."""
    row = bytes((rgb[2], rgb[1], rgb[0])) * width
    row += b"\0" * (-len(row) % 4)
    pixels = row * height
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def pixel(ppm, x: int, y: int):
    width, _, rgb = ppm
    i = 3 * (y * width + x)
    return tuple(rgb[i:i + 3])


@boot_test(needs=STUB)
def centred(bed):
    """The bitmap is drawn in the middle of the screen and the rest of the screen is background."""
    image = bed.assemble([(".tavik", bed.build.probe), (".cmdline", "probe.quiet probe.wait=3000"),
                          (".splash", bmp24(WIDTH, HEIGHT, RED))])
    dump = bed.path("screen.ppm")
    r = bed.boot_direct(image, screendump=("probe.waiting=", dump)).expect_success().report
    expect_probe_ran(r)
    ppm = read_ppm(dump)
    width, height, _ = ppm
    left, top = (width - WIDTH) // 2, (height - HEIGHT) // 2
    # Inside the picture, at its corners and centre.
    for x, y in ((left, top), (left + WIDTH - 1, top + HEIGHT - 1), (left + WIDTH // 2, top + HEIGHT // 2)):
        expect_equal(pixel(ppm, x, y), RED, f"splash pixel at ({x}, {y}) on a {width}x{height} screen")
    # Just outside it, and the screen's corner: background.
    for x, y in ((left - 1, top), (left + WIDTH, top + HEIGHT - 1), (0, 0)):
        expect_equal(pixel(ppm, x, y) != RED, True, f"background at ({x}, {y})")
