"""The boot-protocol road on a BIOS: QEMU's own loader (-kernel on SeaBIOS) loads kimage like any
x86 boot loader and enters the 16-bit setup at the setup header's jump. The setup fills its page
from the BIOS (e820, video, EDD, keyboard), switches to protected mode and enters the start-up
code, which randomises the placement, unpacks and relocates the test kernel and jumps to it; the
test kernel reports the page. Each boot takes well under a second."""

import os
import re

from harness import e820, qemu
from harness.screen import read_ppm
from harness.bed import boot_test
from tests.checks import (KASLR_FLAG, LINK_ADDRESS, expect_equal, expect_in, expect_initrd_data, expect_kernel_entry,
                          expect_kernel_slot)
from tests.test_kimage import KIMAGE, kernel_text_bytes

MIB = 0x100000
GIB = 1024 * MIB
LOADER_QEMU = "0xb0"       # type_of_loader QEMU writes
LOADED_HIGH, CAN_USE_HEAP = 0x01, 0x80
XLOADFLAGS = "0x7f"
SERIAL = "earlyprintk=serial,ttyS0,115200"
CPU_HALT = "Unable to boot - please use a kernel appropriate for your CPU."

MACHINES = {"pc": qemu.SEABIOS_PC, "q35": qemu.SEABIOS}

# SeaBIOS's own log of the map it gives (on its debug port 0x402): "  3: 0000000000100000 -
# 000000001ffe0000 = 1 RAM".
_SEABIOS_E820 = re.compile(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", re.M)


def bios_boot(bed, append: str, *, initrd: bytes = None, machine: str = "pc", memory_mib: int = 512,
              cpu: str = None, **kwargs):
    """kimage through -kernel on SeaBIOS with a standard VGA, SeaBIOS's log in seabios.log."""
    args = ["-vga", "std"]
    log = bed.path(f"seabios-{len(bed.boots) + 1}.log")
    args += ["-chardev", f"file,id=seabios,path={log}", "-device", "isa-debugcon,iobase=0x402,chardev=seabios"]
    if cpu:
        args += ["-cpu", cpu]
    initrd_path = None
    if initrd is not None:
        initrd_path = bed.path(f"initrd-{len(bed.boots) + 1}.img")
        initrd_path.write_bytes(initrd)
    kwargs.setdefault("timeout", 30)
    result = bed.boot(firmware=MACHINES[machine], kernel=bed.build.kimage, append=append, initrd=initrd_path,
                      memory_mib=memory_mib, extra_args=args + list(kwargs.pop("extra_args", ())), **kwargs)
    result.seabios_log = log.read_text(errors="replace") if log.exists() else ""
    return result


def seabios_e820(log: str) -> list:
    """The rows of the last e820 map SeaBIOS logged."""
    head = log.rfind("e820 map has")
    if head < 0:
        raise AssertionError("SeaBIOS logged no e820 map")
    return [e820.Row(int(a, 16), int(b, 16) - int(a, 16), int(t)) for a, b, t in _SEABIOS_E820.findall(log[head:])]


def load_address(r) -> int:
    return int(r["load_address"], 16)


def expect_bios_kernel_ran(r, cmdline: str) -> int:
    """The test kernel ran its whole report, entered from the boot-protocol road: QEMU's loader
    type, no EFI, the command line as given, every relocated word moved by one 2 MiB-aligned
    delta to a 2 MiB slot at or above 16 MiB. Returns the load address."""
    expect_kernel_entry(r, LOADER_QEMU)
    expect_kernel_slot(r)
    expect_equal(r["efi_loader_signature"] in ("", "\\x00\\x00\\x00\\x00"), True, "no efi_info")
    expect_equal(kernel_text_bytes(r["cmdline"]), cmdline.encode(), "command line")
    return load_address(r)


def init_size(bed) -> int:
    """The memory the kernel needs from its load address (setup header, offset 0x260)."""
    with open(bed.build.kimage, "rb") as f:
        f.seek(0x260)
        return int.from_bytes(f.read(4), "little")


def expect_clear_of(bed, load: int, what: dict) -> None:
    """The kernel's memory, init_size from its load address, overlaps none of what, nor the image
    that QEMU loaded at 1 MiB."""
    end = load + init_size(bed)
    what = {"image": (MIB, os.path.getsize(bed.build.kimage)), **what}
    for name, (start, size) in what.items():
        if start < end and load < start + size:
            raise AssertionError(f"kernel at {load:#x}-{end:#x} overlaps the {name} at {start:#x}+{size:#x}")


@boot_test(needs=KIMAGE, cases={m: m for m in MACHINES})
def kernel(bed, case):
    """-kernel with an initrd: the page carries SeaBIOS's e820 map, the RSDP, the loader's flags,
    the BIOS's text mode, the command line and the initrd; the kernel lands in a random slot."""
    initrd = os.urandom(200_000)
    machine = case
    cmdline = f"console=ttyS0 {SERIAL} bios.test={machine}"
    b = bios_boot(bed, cmdline, initrd=initrd, machine=machine).expect_success()
    r = b.report
    load = expect_bios_kernel_ran(r, cmdline)
    expect_equal(e820.e820_rows(r), seabios_e820(b.seabios_log), "e820 rows against SeaBIOS's map")
    rsdp = int(r["acpi_rsdp_addr"], 16)
    if not 0xE0000 <= rsdp < 0x100000:
        raise AssertionError(f"acpi_rsdp_addr {rsdp:#x}: not in the BIOS area where SeaBIOS puts it")
    flags = int(r["loadflags"], 16)
    expect_equal(flags & (LOADED_HIGH | CAN_USE_HEAP), LOADED_HIGH | CAN_USE_HEAP, "loadflags from the loader")
    expect_equal(flags & KASLR_FLAG, KASLR_FLAG, "loadflags: the placement was randomised")
    expect_equal(r["xloadflags"], XLOADFLAGS, "xloadflags")
    expect_equal(r["vid_mode"], "0xffff", "vid_mode")
    expect_equal(r["video_mode"], "0x3", "the BIOS's text mode")
    expect_equal((r["video_cols"], r["video_lines"], r["video_points"]), ("80", "25", "16"), "text mode size")
    expect_equal(r["orig_video_isVGA"], "0x1", "a VGA adapter")
    expect_initrd_data(r, initrd)
    expect_equal(int(r["alt_mem_k"], 16) > 0, True, "alt_mem_k from E801")
    expect_in("Probing EDD (edd=off to disable)... ok\n", b.console, "serial console")
    # The kernel stays clear of the initrd, the command line and the page.
    expect_clear_of(bed, load, {
        "initrd": (int(r["initrd_address"], 16), len(initrd)),
        "command line": (int(r["cmd_line_ptr"], 16), len(cmdline) + 1),
        "boot-parameters page": (int(r["boot_params"], 16), 4096),
    })


@boot_test(needs=KIMAGE)
def placement(bed):
    """"nokaslr" takes the first suitable slot (16 MiB); randomised boots land apart (three, so
    that two landing in one slot by chance does not fail the test)."""
    r = bios_boot(bed, "nokaslr").expect_success().report
    expect_equal(expect_bios_kernel_ran(r, "nokaslr"), LINK_ADDRESS, "nokaslr load address")
    expect_equal(int(r["loadflags"], 16) & KASLR_FLAG, 0, "loadflags: not randomised")
    loads = set()
    for _ in range(3):
        r = bios_boot(bed, "x").expect_success().report
        load = expect_bios_kernel_ran(r, "x")
        expect_clear_of(bed, load, {"command line": (int(r["cmd_line_ptr"], 16), 2),
                                    "boot-parameters page": (int(r["boot_params"], 16), 4096)})
        loads.add(load)
    expect_equal(len(loads) >= 2, True, f"randomised boots in different slots: {sorted(map(hex, loads))}")


@boot_test(needs=KIMAGE)
def memory_options(bed):
    """"memmap=nn$ss" keeps the kernel out of the range; "mem=" lowers the limit."""
    reserved = "memmap=0x18000000$0x1000000"  # 16 MiB to 400 MiB
    for _ in range(2):
        load = expect_bios_kernel_ran(bios_boot(bed, reserved, memory_mib=1024).expect_success().report, reserved)
        if load < 0x19000000:
            raise AssertionError(f"kernel at {load:#x}, inside the memmap range")
    limited = "mem=128M"
    r = bios_boot(bed, limited, memory_mib=2048).expect_success().report
    load = expect_bios_kernel_ran(r, limited)
    if load >= 128 * MIB:
        raise AssertionError(f"kernel at {load:#x}, above mem=128M")


@boot_test(needs=KIMAGE)
def above_4g(bed):
    """With everything below 4 GiB reserved the kernel lands above it; the start-up code's
    page-fault road maps what the unpacking touches there."""
    cmdline = "memmap=0xF0000000$0x1000000"
    r = bios_boot(bed, cmdline, memory_mib=8192).expect_success().report
    load = expect_bios_kernel_ran(r, cmdline)
    if load < 4 * GIB:
        raise AssertionError(f"kernel at {load:#x}, not above 4 GiB")


@boot_test(needs=KIMAGE)
def no_rdrand_no_tsc(bed):
    """Without RDRAND and a time-stamp counter the randomness comes from the i8254 timer."""
    expect_bios_kernel_ran(bios_boot(bed, "x", cpu="qemu64,-rdrand,-tsc").expect_success().report, "x")


CPU_CASES = {
    "no-long-mode": ("qemu64,-lm", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"),
    "no-sse2": ("qemu64,-sse2", "This kernel requires the following features not present on the CPU:\nsse2 \n"),
}


@boot_test(needs=KIMAGE, cases=CPU_CASES)
def cpu_refused(bed, case):
    """A processor that cannot run the kernel: the setup says why and halts, without a reset."""
    cpu, message = case
    b = bios_boot(bed, SERIAL, cpu=cpu, hang_markers=(CPU_HALT,), settle=0.5, qemu_log="cpu_reset")
    expect_equal(b.ended, "hang", "the machine stays up, halted")
    expect_in(message + CPU_HALT, b.console, "serial console")
    expect_equal(b.console.count(CPU_HALT), 1, "the message, once")
    resets = b.serial_path.with_name(b.serial_path.name.replace("-serial.log", "-qemu.log")).read_text()
    expect_equal(resets.count("CPU Reset") <= 2, True, "no reset after the machine's own start")


@boot_test(needs=KIMAGE)
def early_console(bed):
    """The early consoles: the setup's and the start-up code's messages on the serial line and on
    the VGA text screen (read from the text buffer, and a screendump in text mode)."""
    screen = bed.path("screen.bin")
    dump = bed.path("screen.ppm")
    # "nokaslr" makes the start-up code's placement say so, on both consoles.
    cmdline = f"console=ttyS0 {SERIAL} debug nokaslr test_kernel.hold"
    b = bios_boot(bed, cmdline, monitor_steps=[
        ("test_kernel_holding=1", f"pmemsave 0xb8000 4000 \"{screen}\""),
        ("test_kernel_holding=1", f"screendump {dump}")]).expect_success()
    expect_bios_kernel_ran(b.report, cmdline)
    expect_in("early console in setup code\nProbing EDD (edd=off to disable)... ok\n", b.console, "serial console")
    expect_in("\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n", b.console, "serial console")
    cells = screen.read_bytes()
    text = bytes(cells[i] for i in range(0, len(cells), 2)).decode("ascii", "replace")
    expect_in("early console in setup code", text, "VGA text")
    expect_in("Probing EDD (edd=off to disable)... ok", text, "VGA text")
    expect_in("KASLR disabled: 'nokaslr' on cmdline.", text, "VGA text")
    width, height, _ = read_ppm(dump)
    expect_equal((width, height), (720, 400), "screendump of an 80x25 text mode")


@boot_test(needs=KIMAGE)
def video_menu(bed):
    """"vga=ask": ENTER opens the menu, the key of the second mode (80x50) sets it."""
    cmdline = f"vga=ask {SERIAL}"
    b = bios_boot(bed, cmdline, monitor_steps=[
        ("or wait 30 sec", "sendkey ret"),
        ("to scan for additional modes: ", "sendkey 1"),
        ("to scan for additional modes: ", "sendkey ret")]).expect_success()
    r = b.report
    expect_bios_kernel_ran(r, cmdline)
    # The VGA text modes and the many VESA modes of QEMU's standard VGA: three columns.
    expect_in("Mode: Resolution:  Type: " * 3 + "\n0 F00   80x25      VGA   1 F01   80x50      VGA   ", b.console,
              "the menu")
    expect_equal(r["vid_mode"], "0x1", "vid_mode: the menu position asked for")
    expect_equal((r["video_cols"], r["video_lines"], r["video_points"]), ("80", "50", "8"), "80x50 text")


@boot_test(needs=KIMAGE)
def vesa_frame_buffer(bed):
    """"vga=0x317": VBE mode 0x117 (1024x768, 16 bits) with its linear frame buffer, described in
    screen_info."""
    cmdline = "vga=0x317"
    r = bios_boot(bed, cmdline).expect_success().report
    expect_bios_kernel_ran(r, cmdline)
    expect_equal(r["vid_mode"], "0x317", "vid_mode")
    expect_equal(r["orig_video_isVGA"], "0x23", "orig_video_isVGA: a VESA linear frame buffer")
    expect_equal((r["lfb_width"], r["lfb_height"], r["lfb_depth"]), ("1024", "768", "16"), "mode size")
    expect_equal(r["lfb_linelength"], "2048", "bytes per line")
    expect_equal(r["lfb_colours"], "5,11,6,5,5,0,0,0", "RGB 5:6:5")
    if int(r["lfb_base"], 16) < 0x80000000:
        raise AssertionError(f"lfb_base {r['lfb_base']}: not the VGA's frame buffer BAR")
