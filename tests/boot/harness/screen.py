"""QEMU's screendumps: binary PPM files of the machine's screen."""

from pathlib import Path


def read_ppm(path: Path) -> tuple:
    """(width, height, rgb bytes) of QEMU's binary PPM screendump."""
    data = path.read_bytes()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    assert fields[0] == b"P6", fields[0]
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + 3 * width * height]
