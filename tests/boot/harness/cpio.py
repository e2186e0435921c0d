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


S_IFDIR = 0o040000
S_IFREG = 0o100000
# Every leading directory of an archive's prefix gets this mode; the prefix itself its own.
PREFIX_MODE = 0o555


def embedded_archive(filename: str, data: bytes, directory: str = ".extra") -> bytes:
    """The one-file archive the stub makes of a section: the directory (0555), the file (0444)."""
    return archive(directory, {filename: data}, 0o555, 0o444)


def _utf16_units(name: str) -> bytes:
    # Big-endian UTF-16 compares bytewise as the code units compare.
    return name.encode("utf-16-be")


def archive(prefix: str, files: dict[str, bytes], dir_mode: int, file_mode: int) -> bytes:
    """The archive the stub packs of files (name -> bytes) below prefix: a directory entry for each
    leading component of prefix (".extra" of ".extra/credentials", mode 0555), then prefix itself
    with dir_mode, then the files as "<prefix>/<name>" with file_mode, in UTF-16 code-unit order of
    their names; inodes count from 1, and the trailer ends it. No files make no archive (b"")."""
    if not files:
        return b""
    out = bytearray()
    inode = 1
    parts = [p for p in prefix.split("/") if p]
    for i in range(1, len(parts)):
        _entry(out, inode, S_IFDIR | PREFIX_MODE, "/".join(parts[:i]))
        inode += 1
    _entry(out, inode, S_IFDIR | dir_mode, prefix)
    inode += 1
    for name in sorted(files, key=_utf16_units):
        _entry(out, inode, S_IFREG | file_mode, f"{prefix}/{name}", files[name])
        inode += 1
    return bytes(out) + TRAILER


def members(data: bytes) -> list[tuple[int, int, str]]:
    """(mode, size, name) of every member of the archives in data, trailers left out, walking as
    the probe does: a header at any 4-byte boundary, a member's data skipped whole."""
    out = []
    at = 0
    while len(data) - at >= 110:
        if data[at:at + 6] != b"070701":
            at += 4
            continue
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize = fields[1], fields[6], fields[11]
        name = data[at + 110:at + 110 + namesize - 1].decode()
        start = at + 110 + namesize
        start += -start % 4
        if name != "TRAILER!!!":
            out.append((mode, size, name))
        at = start + size
        at += -at % 4
    return out


def joined(*pieces: bytes) -> bytes:
    """The initrd the kernel gets from several pieces: each padded to a multiple of 4 bytes."""
    if len(pieces) == 1:
        return pieces[0]
    return b"".join(_pad4(p) for p in pieces)
