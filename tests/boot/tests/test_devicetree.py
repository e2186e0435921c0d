"""The device tree the stub installs for the kernel: the ".dtbauto" tree picked by the firmware's
own tree or by the machine's hardware IDs against ".hwids", else ".dtb"; and the firmware's tree
back in place once the kernel image has returned."""

from harness import devicetree
from harness.bed import boot_test
from harness.devicetree import Device, Machine
from tests.checks import EFI_SUCCESS, expect_equal, expect_probe_ran

STUB = ("probe", "launcher", "stub", "assemble")

BOARDS = ("vantrel,board-a", "vantrel,board-b", "vantrel,board-c")
FALLBACK = "vantrel,fallback"

# A machine for each record, and one no record names. Board C's family has leading zeros, which
# the CHID drops; its record names only the manufacturer and family (CHID 11, last in the order).
BOARD_A = Machine("Acme", "F1", "BoardA", "SKU-A", "Acme", "BA")
BOARD_C = Machine("Acme", "007F3", "BoardC", "SKU-C", "Acme Boards", "BC")
UNLISTED = Machine("Other", "F9", "BoardN", "SKU-N", "Other", "BN")

HWIDS = [
    # Board A by a less specific CHID first: CHID 3 (every field) must still decide.
    Device(BOARD_A.chid(10), "vantrel,board-b", "board A by family and baseboard"),
    Device(BOARD_A.chid(3), "vantrel,board-a", "board A"),
    Device(BOARD_C.chid(11), "vantrel,board-c", "board C by family"),
    # A record whose compatible no tree carries, for a machine never booted here.
    Device(Machine("Acme", "F1", "BoardX").chid(5), "vantrel,board-x", "board X"),
]


def image(bed, with_dtb: bool):
    # probe.return=0 sends the probe back through the stub to the launcher, which then reports the
    # table the stub left behind.
    sections = [(".tavik", bed.build.probe), (".cmdline", "probe.return=0"),
                (".hwids", devicetree.hwids_section(HWIDS))]
    if with_dtb:
        sections.append((".dtb", devicetree.board_dtb(FALLBACK)))
    sections += [(".dtbauto", devicetree.board_dtb(c, model=c.split(",")[1])) for c in BOARDS]
    return bed.assemble(sections)


# machine, the firmware tree's root compatible (None: no firmware tree), whether the image has a
# ".dtb", and the compatible the kernel must see (None: no tree at all).
CASES = {
    "hwids-board-a": (BOARD_A, None, True, "vantrel,board-a"),
    "hwids-board-c": (BOARD_C, None, True, "vantrel,board-c"),
    "unlisted-dtb": (UNLISTED, None, True, FALLBACK),
    "unlisted-no-dtb": (UNLISTED, None, False, None),
    # The firmware's tree names its machine: that decides over the hardware IDs (board A's say a).
    "firmware-board-b": (BOARD_A, "vantrel,board-b", True, "vantrel,board-b"),
    "firmware-unknown-dtb": (BOARD_A, "vantrel,board-z", True, FALLBACK),
    "firmware-unknown-no-dtb": (BOARD_A, "vantrel,board-z", False, "vantrel,board-z"),
}


@boot_test(needs=STUB, cases=CASES)
def selection(bed, case):
    """The kernel sees the tree chosen for this machine under the DTB table; once it returns, the
    table is the firmware's again (or gone, when the firmware had none)."""
    machine, firmware_compatible, with_dtb, expected = case
    files = {}
    if firmware_compatible:
        files["launch/fdt.dtb"] = devicetree.board_dtb(firmware_compatible, model="firmware")
    b = bed.boot_launched(image(bed, with_dtb), extra_files=files,
                          smbios=machine.smbios_args()).expect_success()
    r = b.report
    expect_probe_ran(r)
    if firmware_compatible:
        expect_equal(r.status("launcher.fdt"), EFI_SUCCESS, "launcher's firmware tree installed")
    expect_equal(r["probe.dtb"], "present" if expected else "absent", "DTB table at the kernel")
    if expected:
        expect_equal(r["probe.dtb.compatible"], expected, "root compatible of the kernel's tree")
    expect_equal(r.status("launcher.start_image"), EFI_SUCCESS, "status back at the launcher")

    if firmware_compatible:
        expect_equal(r["launcher.fdt_after"], "present", "DTB table after the image returned")
        expect_equal(r["launcher.fdt_after.compatible"], firmware_compatible, "tree after the image returned")
        expect_equal(r["launcher.fdt_after.same"], "1", "the firmware's own tree after the image returned")
    else:
        expect_equal(r["launcher.fdt_after"], "absent", "DTB table after the image returned")
