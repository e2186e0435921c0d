"""Assertions over a probe's or the launcher's report, shared by the test modules."""

import hashlib
import re
from dataclasses import dataclass
from typing import Optional

from harness.report import Report

EFI_SUCCESS = 0x0
EFI_LOAD_ERROR = 0x8000000000000001
EFI_BUFFER_TOO_SMALL = 0x8000000000000005
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_NOT_FOUND = 0x800000000000000E
EFI_SECURITY_VIOLATION = 0x800000000000001A
EFI_ALREADY_STARTED = 0x8000000000000014
EFI_ABORTED = 0x8000000000000015

ACPI_20_TABLE_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"
SMBIOS_TABLE_GUID = "eb9d2d31-2d88-11d3-9a16-0090273fc14d"


def expect_equal(actual, expected, what: str) -> None:
    if actual != expected:
        raise AssertionError(f"{what}: got {actual!r}, expected {expected!r}")


def expect_in(needle: str, haystack: str, what: str) -> None:
    if needle not in haystack:
        raise AssertionError(f"{what}: {needle!r} not found")


LINK_ADDRESS = 0x1000000  # the kernel proper's link address: the lowest slot it may get
KERNEL_ALIGN = 0x200000
KASLR_FLAG = 0x02      # loadflags bit 1: the load address was randomised
MEM_ENCRYPTION = 0x80  # xloadflags bit 7


def expect_kernel_entry(r: Report, type_of_loader: str, paging_levels: int = 4) -> None:
    """What every road into the test kernel promises: its report ran to the end, the page names the
    loader, interrupts are off, the paging levels are the ones wanted with the kernel's code and its
    page in the tables CR3 names, and every relocated word moved by one 2 MiB-aligned delta."""
    expect_equal(r.values("test_kernel"), ["start", "done"], "test kernel report")
    expect_equal(r["type_of_loader"], type_of_loader, "type_of_loader")
    expect_equal(r["rflags_if"], "0", "RFLAGS.IF at the kernel entry")
    expect_equal(r["cr4_la57"], "1" if paging_levels == 5 else "0", "CR4.LA57")
    expect_equal(r["paging_levels"], str(paging_levels), "paging levels the kernel walks")
    expect_equal(r["mapped_text"], "1", "the kernel's code in the tables CR3 names")
    expect_equal(r["mapped_boot_params"], "1", "the boot-parameters page in the tables CR3 names")
    expect_equal(r["relocs_consistent"], "1", "relocations moved by one delta")
    expect_equal(r["reloc_delta_aligned"], "1", "relocation delta 2 MiB aligned")


def expect_kernel_slot(r: Report) -> None:
    """The kernel runs in a 2 MiB slot at or above its link address."""
    load = int(r["load_address"], 16)
    if load < LINK_ADDRESS or load % KERNEL_ALIGN:
        raise AssertionError(f"load address {load:#x}: not a 2 MiB slot at or above 16 MiB")


def expect_initrd_data(r: Report, data: bytes) -> None:
    """The test kernel found exactly data as its initrd."""
    expect_equal(int(r["initrd_size"]), len(data), "initrd size the kernel sees")
    expect_equal(r["initrd_sha256"], hashlib.sha256(data).hexdigest(), "initrd SHA-256 the kernel sees")


def expect_probe_ran(r: Report) -> None:
    """The probe started and finished its report: first and last of its lines."""
    keys = [k for k in r.keys() if k.startswith("probe.")]
    if not keys or keys[0] != "probe.start" or keys[-1] != "probe.end":
        raise AssertionError(f"probe report incomplete: {keys[:1]} ... {keys[-1:]}")


def expect_load_options(r: Report, options: bytes) -> None:
    """The probe saw exactly these LoadOptions bytes."""
    expect_equal(int(r["probe.load_options_size"]), len(options), "probe LoadOptionsSize")
    expect_equal(r["probe.load_options_hex"], options.hex(), "probe LoadOptions bytes")


def expect_command_line(r: Report, text: str) -> None:
    """The probe's LoadOptions are text as UTF-16LE with one NUL, counted in LoadOptionsSize."""
    expect_equal(r["probe.load_options"], text, "probe command line")
    expect_load_options(r, text.encode("utf-16-le") + b"\0\0")


def expect_initrd(r: Report, data: bytes) -> None:
    """The probe read exactly data through LoadFile2 on the initrd media path."""
    expect_equal(r.status("probe.initrd.locate"), EFI_SUCCESS, "initrd LocateDevicePath")
    expect_equal(r["probe.initrd.remaining"], "end", "remaining path after LocateDevicePath")
    expect_equal(r.status("probe.initrd.size_probe"), EFI_BUFFER_TOO_SMALL, "initrd size probe status")
    expect_equal(int(r["probe.initrd.size"]), len(data), "initrd size")
    expect_equal(r.status("probe.initrd.read"), EFI_SUCCESS, "initrd read status")
    expect_equal(int(r["probe.initrd.read_size"]), len(data), "initrd bytes read")
    expect_equal(r["probe.initrd.sha256"], hashlib.sha256(data).hexdigest(), "initrd SHA-256")


def expect_no_initrd(r: Report) -> None:
    expect_equal(r.status("probe.initrd.locate"), EFI_NOT_FOUND, "initrd LocateDevicePath")


# The stub's own messages: "src/boot/SUBJECT/FILE.cpp:LINE@function: ..." (the path may be longer in front),
# and its last-resort panic lines.
_STUB_MESSAGE = re.compile(r"src/boot/[^\s:]+\.cpp:\d+@\w+: .*|vantrel-boot: .*")


def stub_messages(console: str) -> list[str]:
    return [m.group(0) for m in _STUB_MESSAGE.finditer(console)]


def expect_no_stub_messages(console: str) -> None:
    found = stub_messages(console)
    if found:
        raise AssertionError(f"the stub printed messages: {found}")


@dataclass(frozen=True)
class Variable:
    attributes: int
    value: bytes
    text: Optional[str]  # for a UTF-16 value with its NUL


def loader_variables(r: Report) -> dict[str, Variable]:
    """The probe's listing of the boot-loader vendor's variables."""
    expect_equal(r["probe.vars"].isdigit(), True, f"variable listing ({r['probe.vars']!r})")
    out = {}
    for key, value in r.pairs:
        if not key.startswith("probe.var.") or key.endswith(".text"):
            continue
        name = key.removeprefix("probe.var.")
        attributes, _, hex_value = value.partition(" ")
        out[name] = Variable(int(attributes, 16), bytes.fromhex(hex_value), r.get(f"{key}.text"))
    expect_equal(len(out), int(r["probe.vars"]), "variables listed")
    return out


@dataclass(frozen=True)
class TpmEvent:
    pcr: int
    type: int
    sha256: bytes
    data: bytes


def tpm_events(r: Report, pcr: int) -> list[TpmEvent]:
    """The probe's event-log entries of one PCR, in log order."""
    expect_equal(r["probe.tpm.events"].isdigit(), True, f"event log walk ({r['probe.tpm.events']!r})")
    out = []
    for line in r.values("probe.tpm.event"):
        p, t, digest, data = (line.split(" ") + [""])[:4]
        if int(p) == pcr:
            out.append(TpmEvent(int(p), int(t, 16), bytes.fromhex(digest), bytes.fromhex(data)))
    return out
