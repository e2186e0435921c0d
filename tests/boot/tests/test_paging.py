"""Paging levels on the EFI road: OVMF runs with four levels even where the processor offers five
(-cpu max under TCG has LA57); the EFI entry stub switches to five just before the kernel's entry
unless "no5lvl" is given, and a processor without LA57 (qemu64) stays at four. The test kernel
reports CR4.LA57 and walks the tables it was entered with for its own code and its page."""

from harness.bed import boot_test
from tests.test_kimage import KIMAGE, UNIFIED, expect_kernel_ran
from tests.checks import expect_equal

LA57_CPU = ["-cpu", "max"]
PLAIN_CPU = ["-cpu", "qemu64"]

DIRECT_CASES = {
    # QEMU -cpu arguments, command line -> paging levels at the kernel's entry
    "la57": (LA57_CPU, "console=ttyS0", 5),
    "la57-no5lvl": (LA57_CPU, "console=ttyS0 no5lvl", 4),
    "no-la57": (PLAIN_CPU, "console=ttyS0", 4),
}


@boot_test(needs=KIMAGE, cases=DIRECT_CASES)
def direct(bed, case):
    """OVMF starts kimage itself (QEMU's -kernel road)."""
    cpu, append, levels = case
    r = bed.boot(kernel=bed.build.kimage, append=append, extra_args=cpu).expect_success().report
    expect_kernel_ran(r, paging_levels=levels)
    expect_equal(r["cmdline"], append, "command line")


UNIFIED_CASES = {
    "la57": ("console=ttyS0 kimage.road=unified", 5),
    "la57-no5lvl": ("console=ttyS0 kimage.road=unified no5lvl", 4),
}


@boot_test(needs=UNIFIED, cases=UNIFIED_CASES)
def unified(bed, case):
    """The unified image starts kimage with its embedded command line on an LA57 processor."""
    cmdline, levels = case
    image = bed.assemble([(".tavik", bed.build.kimage), (".cmdline", cmdline)])
    r = bed.boot_direct(image, extra_args=LA57_CPU).expect_success().report
    expect_kernel_ran(r, paging_levels=levels)
    expect_equal(r["cmdline"], cmdline, "command line")
