"""Unified images, put together by the project's own uki-assemble."""

import os
import subprocess
from pathlib import Path
from typing import Sequence, Union

Section = tuple[str, Union[bytes, str, os.PathLike]]


def assemble(tool: Path, stub: Path, out: Path, sections: Sequence[Section], staging: Path,
             addon: bool = False) -> Path:
    """Appends sections to stub, in order: (".name", content), where content is bytes, a host
    file path, or a str taken as UTF-8 text. Each ".profile" opens a profile group."""
    staging.mkdir(parents=True, exist_ok=True)
    cmd = [str(tool), "--stub", str(stub), "--output", str(out)]
    if addon:
        cmd.append("--addon")
    for i, (name, content) in enumerate(sections):
        if isinstance(content, os.PathLike):
            src = Path(content)
        else:
            src = staging / f"{out.stem}-{i:02d}{name}"
            src.write_bytes(content if isinstance(content, bytes) else content.encode())
        cmd += ["--section", f"{name}={src}"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"uki-assemble failed ({r.returncode}):\n{' '.join(cmd)}\n{r.stderr}")
    return out
