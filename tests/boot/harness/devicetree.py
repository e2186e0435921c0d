"""Device trees for the boot tests: blobs compiled by dtc, and the ".hwids" section that maps the
hardware IDs (CHIDs) of a QEMU -smbios setting to a tree's root "compatible"."""

import hashlib
import struct
import subprocess
import uuid
from dataclasses import dataclass
from typing import Optional, Sequence

# Every CHID's name space, 70ffd812-4c7f-4c7d-0000-000000000000.
CHID_NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")

# The SMBIOS texts a CHID hashes, by bit in the field masks, in hashing order.
FIELDS = ("manufacturer", "family", "product", "sku", "baseboard_manufacturer", "baseboard_product")
# CHID n hashes the fields of mask n; 0: not computed.
CHID_MASKS = (0x00, 0x00, 0x00, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0x00, 0x31, 0x00)
# Most specific first; the first CHID of the machine's that some record carries wins.
MATCH_ORDER = (3, 6, 8, 10, 4, 5, 7, 9, 11)

HWID_DEVICE_DESCRIPTOR = 0x1000001C
RECORD = struct.Struct("<I16sII")
assert RECORD.size == 28


def dtb(dts: str) -> bytes:
    """The blob dtc makes of dts text."""
    r = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=dts.encode(),
                       capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"dtc failed ({r.returncode}):\n{dts}\n{r.stderr.decode(errors='replace')}")
    return r.stdout


def board_dtb(compatible: str, model: str = "x", child: bool = True) -> bytes:
    """A small tree whose root is compatible with one string (and a generic fallback after it),
    with a child node after the root's properties unless child is False."""
    node = ' chosen { bootargs = "none"; };' if child else ""
    return dtb(f'/dts-v1/; / {{ compatible = "{compatible}", "vantrel,generic"; model = "{model}";{node} }};')


@dataclass(frozen=True)
class Machine:
    """SMBIOS type 1 and type 2 texts as QEMU's -smbios sets them; None: not set."""
    manufacturer: Optional[str] = None
    family: Optional[str] = None
    product: Optional[str] = None
    sku: Optional[str] = None
    baseboard_manufacturer: Optional[str] = None
    baseboard_product: Optional[str] = None

    def smbios_args(self) -> list[str]:
        """-smbios values; a comma in a text is doubled, as QEMU's option parser wants."""
        def opts(t: int, pairs) -> list[str]:
            set_ = [f"{k}={v.replace(',', ',,')}" for k, v in pairs if v is not None]
            return [",".join([f"type={t}", *set_])] if set_ else []
        return (opts(1, (("manufacturer", self.manufacturer), ("family", self.family),
                         ("product", self.product), ("sku", self.sku)))
                + opts(2, (("manufacturer", self.baseboard_manufacturer),
                           ("product", self.baseboard_product))))

    def chid(self, n: int) -> uuid.UUID:
        mask = CHID_MASKS[n]
        if not mask:
            raise ValueError(f"CHID {n} is not computed")
        texts = [normalise(getattr(self, f)) for b, f in enumerate(FIELDS) if mask & (1 << b)]
        digest = hashlib.sha1(CHID_NAMESPACE.bytes + "&".join(texts).encode("utf-16-le")).digest()
        return uuid.UUID(bytes=digest[:16], version=5)


def normalise(text: Optional[str]) -> str:
    """An SMBIOS text as it is hashed: leading spaces, then leading '0's, and trailing spaces gone."""
    return (text or "").lstrip(" ").lstrip("0").rstrip(" ")


@dataclass(frozen=True)
class Device:
    chid: uuid.UUID
    compatible: Optional[str]  # None: compatible offset 0
    name: str = "device"


def hwids_section(devices: Sequence[Device]) -> bytes:
    """Records in order (the CHID in EFI GUID byte order), an all-zero end record, then the names
    and compatible strings, NUL-terminated; offsets count from the section's start."""
    strings = bytearray()
    base = (len(devices) + 1) * RECORD.size

    def place(s: Optional[str]) -> int:
        if s is None:
            return 0
        offset = base + len(strings)
        strings.extend(s.encode() + b"\0")
        return offset

    out = bytearray()
    for d in devices:
        name, compatible = place(d.name), place(d.compatible)
        out += RECORD.pack(HWID_DEVICE_DESCRIPTOR, d.chid.bytes_le, name, compatible)
    out += bytes(RECORD.size)
    return bytes(out + strings)
