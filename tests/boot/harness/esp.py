"""FAT ESP images built with mkfs.fat and mtools. A bare FAT volume without a partition table:
OVMF boots \\EFI\\BOOT\\BOOTX64.EFI from it (vvfat directories garble the guest's writes)."""

import os
import subprocess
from pathlib import Path, PurePosixPath
from typing import Union

Content = Union[bytes, str, os.PathLike]

_MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def _esp_path(path: str) -> PurePosixPath:
    p = PurePosixPath(path.replace("\\", "/").lstrip("/"))
    if not p.parts or ".." in p.parts:
        raise ValueError(f"bad ESP path {path!r}")
    return p


def _run(cmd: list) -> None:
    r = subprocess.run([str(c) for c in cmd], env=_MTOOLS_ENV, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({r.returncode}): {r.stderr.strip()}")


def make_esp(image: Path, files: dict[str, Content], staging: Path, size_kib: int = 0) -> Path:
    """Writes a FAT image holding files: ESP path (either slash) -> contents, given as bytes, as
    str (written as UTF-8), or as a host file (os.PathLike). staging holds copies of the contents."""
    image = Path(image)
    staging.mkdir(parents=True, exist_ok=True)
    sources: list[tuple[PurePosixPath, Path]] = []
    total = 0
    for i, (esp_path, content) in enumerate(files.items()):
        dest = _esp_path(esp_path)
        if isinstance(content, (bytes, str)):
            src = staging / f"{i:03d}-{dest.name}"
            src.write_bytes(content if isinstance(content, bytes) else content.encode())
        else:
            src = Path(content)
            if not src.is_file():
                raise FileNotFoundError(f"ESP file {esp_path}: no such host file {src}")
        total += src.stat().st_size
        sources.append((dest, src))

    if not size_kib:
        size_kib = max(8192, total * 5 // 4 // 1024 + 2048)
    if image.exists():
        image.unlink()
    _run(["mkfs.fat", "-C", image, size_kib])

    dirs = sorted({p for dest, _ in sources for p in dest.parents if str(p) != "."},
                  key=lambda p: len(p.parts))
    if dirs:
        _run(["mmd", "-i", image] + [f"::/{d}" for d in dirs])
    for dest, src in sources:
        _run(["mcopy", "-o", "-i", image, src, f"::/{dest}"])
    return image


def read_esp_file(image: Path, path: str, offset: int = 0) -> bytes:
    """A file's bytes as the guest left them. offset: where the FAT volume starts in image (a
    partition of a disk image, e.g. gpt.PARTITION_OFFSET)."""
    target = f"{image}@@{offset}" if offset else str(image)
    r = subprocess.run(["mtype", "-i", target, f"::/{_esp_path(path)}"], env=_MTOOLS_ENV,
                       capture_output=True)
    if r.returncode != 0:
        raise FileNotFoundError(f"{path} in {image}: {r.stderr.decode(errors='replace').strip()}")
    return r.stdout
