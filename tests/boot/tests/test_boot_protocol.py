"""The kernel boot image entered by boot-protocol loaders of our own instead of through UEFI: a
32-bit one (a multiboot kernel that QEMU loads under SeaBIOS; it puts kimage's protected-mode part
in place and enters startup_entry32 with paging off) and a 64-bit one (an EFI application that
leaves boot services and enters startup_entry64 on the firmware's identity map). The start-up code
copies the image to the top of its output buffer, builds its identity map, unpacks the test kernel
and jumps to it; the kernel reports what it was handed. Fatal errors show on the early consoles,
serial and VGA text, and leave the machine halted."""

import os

from harness import e820, qemu
from harness.bed import boot_test
from harness.screen import text_rows
from tests.checks import (KASLR_FLAG, LINK_ADDRESS, MEM_ENCRYPTION, expect_equal, expect_in, expect_initrd_data,
                          expect_kernel_entry, expect_kernel_slot)

LOADER32 = ("kimage", "loader32")
LOADER64 = ("kimage", "loader64")

HALTED = " -- System halted"


def boot32(bed, cmdline: str, options: str = "", initrd: bytes = None, **kwargs) -> qemu.BootResult:
    """The 32-bit loader under SeaBIOS with kimage (and the loader's options) as its first module and
    initrd, when given, as its second."""
    modules = f"{bed.build.kimage} {options}".strip()
    if initrd is not None:
        path = bed.path("initrd.img")
        path.write_bytes(initrd)
        modules += f",{path}"
    return bed.boot(firmware=qemu.SEABIOS, kernel=bed.build.loader32, append=cmdline, initrd=modules, **kwargs)


def expect_entered(r, code32_start: int, output: int = None, paging_levels: int = 4) -> None:
    """The test kernel ran to its end, entered as the boot protocol promises: by our loader, with
    interrupts off, on the boot mapping (which holds the kernel's code and the page), every
    relocated word moved by one aligned delta, at output (when given) or else at some 2 MiB slot at
    or above 16 MiB."""
    expect_kernel_entry(r, "0xff", paging_levels)
    expect_equal(int(r["code32_start"], 16), code32_start, "code32_start")
    if output is not None:
        expect_equal(r["load_address"], hex(output), "load address")
    else:
        expect_kernel_slot(r)
    # Nothing offered an RSDP here but the BIOS area; whatever was found is one.
    if int(r["acpi_rsdp_addr"], 16):
        expect_equal(r["acpi_rsdp_signature"], "RSD PTR ", "what acpi_rsdp_addr points to")


def expect_not_randomised(r) -> None:
    expect_equal(int(r["loadflags"], 16) & KASLR_FLAG, 0, "loadflags bit 1")
    expect_equal(int(r["reloc_delta"], 16), 0, "relocation delta")


def e820_report(r, prefix: str) -> list:
    rows, i = [], 0
    while f"{prefix}{i}" in r:
        addr, size, t = r[f"{prefix}{i}"].split(",")
        rows.append(e820.Row(int(addr, 16), int(size, 16), int(t)))
        i += 1
    return rows


NOKASLR_WARNING = "KASLR disabled: 'nokaslr' on cmdline."

PLACEMENT_CASES = {
    # loader options, command line, where the loader puts the image, the output address
    "low": ("", "console=ttyS0 earlyprintk=serial,ttyS0,115200 nokaslr root=/dev/vda2", 0x100000, LINK_ADDRESS),
    "aligned": ("load=0x2400000", "nokaslr mem_encrypt=on", 0x2400000, 0x2400000),
}


@boot_test(needs=LOADER32, cases=PLACEMENT_CASES, timeout=60)
def protocol32(bed, case):
    """startup_entry32 from a 32-bit loader: an image at the 1 MiB default goes to the 16 MiB link
    address, one at an aligned address above it stays there; the page keeps the loader's e820
    table, command line, initrd and screen information, and "nokaslr" keeps the kernel unmoved,
    with its warning on the VGA screen and, after "earlyprintk", on the serial line."""
    options, cmdline, load, output = case
    initrd = os.urandom(40_000)
    b = boot32(bed, cmdline, options, initrd).expect_success()
    r = b.report
    expect_entered(r, load, output)
    expect_not_randomised(r)
    expect_equal(r["cmdline"], cmdline, "command line")
    expect_initrd_data(r, initrd)
    expect_equal(e820.e820_rows(r), e820_report(r, "loader32.mmap."), "e820 rows: the multiboot memory map")
    expect_equal(int(r["e820_entries"]), len(e820_report(r, "loader32.mmap.")), "e820_entries")
    wants_encryption = "mem_encrypt=on" in cmdline
    expect_equal(int(r["xloadflags"], 16) & MEM_ENCRYPTION, MEM_ENCRYPTION if wants_encryption else 0, "xloadflags bit 7")
    # The screen as the loader described it, the cursor below the warning, which the early console
    # framed by blank lines from the top.
    for key, value in (("video_mode", "0x3"), ("video_cols", "80"), ("video_lines", "25"), ("video_cursor", "0,4")):
        expect_equal(r[key], value, key)
    expect_equal(f"\n\n{NOKASLR_WARNING}\n\n" in b.console, "earlyprintk" in cmdline, "the warning on the serial line")


@boot_test(needs=LOADER32, timeout=60)
def protocol32_sentinel(bed):
    """A page with the sentinel set, as from a loader that copied the image's first sector: the
    clean-up clears what lies outside the kept fields (here the high halves of the initrd address
    and size, which would otherwise point the kernel elsewhere) and keeps the setup header and
    the e820 table."""
    initrd = os.urandom(12_345)
    r = boot32(bed, "console=ttyS0 nokaslr", "sentinel", initrd).expect_success().report
    expect_entered(r, 0x100000, LINK_ADDRESS)
    expect_equal(r["sentinel"], "0", "sentinel after the clean-up")
    expect_equal(r["version"], "0x20f", "the setup header")
    expect_initrd_data(r, initrd)
    expect_equal(e820.e820_rows(r), e820_report(r, "loader32.mmap."), "e820 rows")


@boot_test(needs=LOADER32, timeout=60)
def protocol32_randomised(bed):
    """Without "nokaslr" the kernel lands in a random 2 MiB slot at or above 16 MiB, linked for a
    random virtual address: loadflags bit 1 is set, and two boots land apart."""
    seen = []
    for _ in range(2):
        r = boot32(bed, "console=ttyS0").expect_success().report
        expect_entered(r, 0x100000)
        expect_equal(int(r["loadflags"], 16) & KASLR_FLAG, KASLR_FLAG, "loadflags bit 1")
        seen.append((int(r["load_address"], 16), int(r["reloc_delta"], 16)))
    if seen[0] == seen[1]:
        raise AssertionError(f"two randomised boots gave the same placement {seen[0]}")


LEVEL_CASES = {"five": ("console=ttyS0", 5), "no5lvl": ("console=ttyS0 no5lvl", 4)}


@boot_test(needs=LOADER32, cases=LEVEL_CASES, timeout=60)
def protocol32_paging_levels(bed, case):
    """On a processor with LA57 the 64-bit start-up code moves the 32-bit start-up tables under a
    five-level table unless "no5lvl" says otherwise; the boot mapping grows from either."""
    cmdline, levels = case
    initrd = os.urandom(20_000)
    r = boot32(bed, cmdline, initrd=initrd, extra_args=("-cpu", "max")).expect_success().report
    expect_entered(r, 0x100000, paging_levels=levels)
    expect_initrd_data(r, initrd)


CONSOLE_CASES = {
    # command line, whether the serial line shows the early console
    "earlyprintk": ("earlyprintk=serial,ttyS0,115200", True),
    "console-only": ("console=ttyS0", False),
}


@boot_test(needs=LOADER32, cases=CONSOLE_CASES, timeout=60)
def protocol32_fatal(bed, case):
    """An unpacking failure (the loader spoils the compressed kernel's magic in the placed image)
    prints its message between blank lines and " -- System halted" on the VGA text screen, and on
    the serial line when "earlyprintk" names it; the machine stays halted: no reset, no kernel."""
    cmdline, serial_console = case
    dump = bed.path("screen.ppm")
    b = bed.boot(firmware=qemu.SEABIOS, kernel=bed.build.loader32, append=cmdline,
                 initrd=f"{bed.build.kimage} corrupt=magic", screendump=("loader32.jump", dump, 1.0),
                 timeout=3)
    expect_equal(b.ended, "timeout", f"how the boot ended ({b.summary()})")
    expect_equal(b.report.values("test_kernel"), [], "test kernel report")
    message = "Input is not in the ZSTD format (wrong magic bytes)"
    shown = f"\n\n{message}\n\n{HALTED}"
    if serial_console:
        expect_in(shown, b.console, "serial console")
        expect_equal(b.console.count(HALTED), 1, "halts on the serial console")
    else:
        expect_equal(HALTED in b.console, False, "the early console on the serial line without earlyprintk")
    rows = text_rows(dump)
    expect_equal(rows[:6], ["", "", message, "", HALTED, ""], "VGA text screen")
    expect_equal(rows[6:], [""] * 17, "the rest of the VGA text screen")


@boot_test(needs=LOADER32, timeout=60)
def protocol32_no_long_mode(bed):
    """A processor without long mode makes the 32-bit entry halt at once, silently."""
    b = boot32(bed, "earlyprintk=serial,ttyS0,115200", extra_args=("-cpu", "qemu32"), timeout=2)
    expect_equal(b.ended, "timeout", f"how the boot ended ({b.summary()})")
    expect_equal("loader32.jump" in b.report, True, "the loader entered the image")
    expect_equal(b.report.values("test_kernel"), [], "test kernel report")
    expect_equal(HALTED in b.console, False, "a message on the serial console")


# extra QEMU arguments, the paging levels the kernel gets
PROTOCOL64_CASES = {"four-level": ((), 4), "five-level": (("-cpu", "max"), 5)}


@boot_test(needs=LOADER64, cases=PROTOCOL64_CASES, timeout=120)
def protocol64(bed, case):
    """startup_entry64 from a 64-bit loader after ExitBootServices: the page carries efi_info with
    "EL64" and the e820 conversion of the EFI memory map; the image runs at the loader's aligned
    address and maps on demand what the firmware's tables covered before. With LA57 the start-up
    code moves the firmware's four-level tables under a five-level table first."""
    extra, levels = case
    cmdline = "console=ttyS0 nokaslr kimage.road=protocol64"
    initrd = os.urandom(70_000)
    files = {"EFI/BOOT/BOOTX64.EFI": bed.build.loader64, "launch/image.efi": bed.build.kimage,
             "launch/cmdline": cmdline, "launch/initrd": initrd}
    r = bed.boot(esp_files=files, extra_args=extra).expect_success().report
    load = r.status("loader64.load")
    expect_entered(r, load, load, paging_levels=levels)
    expect_not_randomised(r)
    expect_equal(r["efi_loader_signature"], "EL64", "efi_info signature")
    expect_equal(r["cmdline"], cmdline, "command line")
    expect_initrd_data(r, initrd)
    rows = e820.e820_rows(r)
    expect_equal(rows, e820.convert(e820.efi_map(r), soft_reserve=False), "e820 rows: the EFI memory map converted")
    loader_rows = [e820.Row(int(a, 16), int(s, 16), int(t)) for a, s, t in
                   (r[k].split(",") for k in r.keys() if k.startswith("loader64.e820."))]
    expect_equal(rows, loader_rows, "e820 rows: what the loader wrote")
