"""The stub's legacy EFI hand-over: a unified image whose .tavik is kimage with MajorImageVersion 0,
so the stub builds the boot-parameters page itself and calls kimage's 64-bit hand-over entry
instead of LoadImage and StartImage."""

import os
import struct

from harness.bed import boot_test
from tests.checks import expect_equal, expect_initrd_data
from tests.test_kimage import expect_kernel_ran

UNIFIED = ("kimage", "stub", "assemble")

PE_HEADER = 0x40  # kimage's e_lfanew
MAJOR_IMAGE_VERSION = PE_HEADER + 24 + 44  # u16 in the PE32+ optional header


def legacy_kimage(bed):
    """A copy of kimage that the stub may not start natively: MajorImageVersion 0."""
    data = bytearray(bed.build.kimage.read_bytes())
    expect_equal(struct.unpack_from("<I", data, 0x3C)[0], PE_HEADER, "kimage e_lfanew")
    expect_equal(bytes(data[PE_HEADER:PE_HEADER + 4]), b"PE\0\0", "kimage PE signature")
    expect_equal(struct.unpack_from("<H", data, PE_HEADER + 24)[0], 0x20B, "PE32+ optional header magic")
    struct.pack_into("<H", data, MAJOR_IMAGE_VERSION, 0)
    path = bed.path("kimage-legacy.efi")
    path.write_bytes(bytes(data))
    return path


@boot_test(needs=UNIFIED)
def handover(bed):
    """The test kernel proper runs, with the page the stub filled: loader type 0xff, the embedded
    command line and initrd, kimage's own setup header version."""
    cmdline = "console=ttyS0 kimage.road=legacy root=/dev/vda2"
    initrd = os.urandom(43_210)
    image = bed.assemble([(".tavik", legacy_kimage(bed)), (".cmdline", cmdline), (".initrd", initrd)])
    r = bed.boot_direct(image).expect_success().report
    expect_kernel_ran(r, type_of_loader="0xff")
    expect_equal(r["cmdline"], cmdline, "command line")
    expect_equal(r["version"], "0x20f", "setup header version copied into the page")
    expect_initrd_data(r, initrd)
