"""Section tables of PE images, read on the host to replay what the stub measures."""

import struct
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class PeSection:
    name: str
    virtual_size: int
    data: bytes  # VirtualSize bytes as loaded: the raw data, cut or zero-filled


def sections(image: Path) -> list[PeSection]:
    """Every section of image in table order."""
    raw = Path(image).read_bytes()
    if raw[:2] != b"MZ":
        raise ValueError(f"{image}: no MZ header")
    pe = struct.unpack_from("<I", raw, 0x3C)[0]
    if raw[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{image}: no PE signature")
    n_sections, = struct.unpack_from("<H", raw, pe + 6)
    optional_size, = struct.unpack_from("<H", raw, pe + 20)
    table = pe + 24 + optional_size
    out = []
    for i in range(n_sections):
        name, vsize, _vaddr, rsize, roff = struct.unpack_from("<8sIIII", raw, table + 40 * i)
        data = raw[roff:roff + min(vsize, rsize)].ljust(vsize, b"\0")
        out.append(PeSection(name.rstrip(b"\0").decode("ascii", "replace"), vsize, data))
    return out
