"""The host's reading of what the test kernel reports about its memory: the EFI memory map it found
at efi_memmap and the e820 rows of the page (and of an e820 extension node), and the conversion
from the one to the other that the kernel image's EFI entry stub makes."""

from dataclasses import dataclass

from harness.report import Report

PAGE = 4096
E820_RAM, E820_RESERVED, E820_ACPI, E820_NVS, E820_UNUSABLE, E820_PMEM = 1, 2, 3, 4, 5, 7
E820_SOFT_RESERVED = 0xEFFFFFFF
EFI_MEMORY_SP = 0x40000
PAGE_ROWS = 128  # e820 rows in the boot-parameters page

# EFI memory type -> e820 type; the types that may be soft-reserved map to None here.
_EFI_TO_E820 = {
    0: E820_RESERVED, 1: None, 2: None, 3: None, 4: None, 5: E820_RESERVED, 6: E820_RESERVED, 7: None,
    8: E820_UNUSABLE, 9: E820_ACPI, 10: E820_NVS, 11: E820_RESERVED, 12: E820_RESERVED, 13: E820_RESERVED,
    14: E820_PMEM, 15: E820_RAM,
}


@dataclass(frozen=True)
class Descriptor:
    type: int
    start: int
    pages: int
    attribute: int


@dataclass(frozen=True)
class Row:
    addr: int
    size: int
    type: int


def efi_map(r: Report) -> list[Descriptor]:
    count = int(r["efi_md_count"])
    out = []
    for i in range(count):
        t, start, pages, attr = r[f"efi_md.{i}"].split(",")
        out.append(Descriptor(int(t), int(start, 16), int(pages, 16), int(attr, 16)))
    return out


def e820_rows(r: Report) -> list[Row]:
    """The page's rows, then those of the extension node, in order."""
    out = []
    i = 0
    while f"e820.{i}" in r:
        addr, size, t = r[f"e820.{i}"].split(",")
        out.append(Row(int(addr, 16), int(size, 16), int(t)))
        i += 1
    return out


def convert(descriptors: list[Descriptor], soft_reserve: bool = True) -> list[Row]:
    """Rows in map order; a descriptor joins the row written just before it when the types match and
    the ranges touch; EFI types 16 and above leave no row (and do not end a run)."""
    rows: list[Row] = []
    for d in descriptors:
        if d.type not in _EFI_TO_E820:
            continue
        t = _EFI_TO_E820[d.type]
        if t is None:
            t = E820_SOFT_RESERVED if soft_reserve and d.attribute & EFI_MEMORY_SP else E820_RAM
        size = d.pages * PAGE
        if rows and rows[-1].type == t and rows[-1].addr + rows[-1].size == d.start:
            rows[-1] = Row(rows[-1].addr, rows[-1].size + size, t)
        else:
            rows.append(Row(d.start, size, t))
    return rows
