"""QEMU's screendumps: binary PPM files of the machine's screen, and the VGA text screen read back
from one. The 32-bit boot-protocol loader writes the printable ASCII characters as a legend into
rows 23 and 24 of the 80 x 25 text screen; every other cell is matched against the legend's
glyphs, so the reading needs no font of its own."""

from pathlib import Path

COLUMNS, ROWS = 80, 25
LEGEND_ROW = 23
LEGEND = [chr(c) for c in range(0x20, 0x7F)]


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


def text_rows(path: Path) -> list[str]:
    """Rows 0 to 22 of the text screen in the dump, trailing blanks removed; a cell that matches no
    legend glyph reads as "?"."""
    width, height, rgb = read_ppm(path)
    cw, ch = width // COLUMNS, height // ROWS
    if cw * COLUMNS != width or ch * ROWS != height:
        raise AssertionError(f"a {width}x{height} screen is no {COLUMNS}x{ROWS} text screen")

    def cell(row: int, col: int) -> bytes:
        x = 3 * col * cw
        return b"".join(rgb[3 * (row * ch + y) * width + x:3 * (row * ch + y) * width + x + 3 * cw] for y in range(ch))

    glyphs: dict[bytes, str] = {}
    for i, c in enumerate(LEGEND):
        glyphs.setdefault(cell(LEGEND_ROW + i // COLUMNS, i % COLUMNS), c)
    if len(glyphs) != len(LEGEND):
        raise AssertionError(f"the legend shows {len(glyphs)} distinct glyphs, not {len(LEGEND)}")
    return ["".join(glyphs.get(cell(r, c), "?") for c in range(COLUMNS)).rstrip() for r in range(LEGEND_ROW)]
