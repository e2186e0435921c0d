"""The newc cpio archives the stub generates, rebuilt on the host so that a test can predict the
joined initrd byte for byte."""

TRAILER = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
           + b"TRAILER!!!\0" + b"\0" * 3)


def _pad4(b: bytes, start: int = 0) -> bytes:
    return b + b"\0" * (-(start + len(b)) % 4)


def _entry(out: bytearray, inode: int, mode: int, name: str, data: bytes = b"") -> None:
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
    header = b"070701" + b"".join(b"%08x" % f for f in fields)
    out += header + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)


def embedded_archive(filename: str, data: bytes, directory: str = ".extra") -> bytes:
    """The one-file archive the stub makes of a section: the directory (0555), the file (0444)."""
    out = bytearray()
    _entry(out, 1, 0o040000 | 0o555, directory)
    _entry(out, 2, 0o100000 | 0o444, f"{directory}/{filename}", data)
    return bytes(out) + TRAILER


def joined(*pieces: bytes) -> bytes:
    """The initrd the kernel gets from several pieces: each padded to a multiple of 4 bytes."""
    if len(pieces) == 1:
        return pieces[0]
    return b"".join(_pad4(p) for p in pieces)
