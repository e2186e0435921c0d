"""A warmed OVMF variable store. The first boot with a fresh store spends about a second creating
boot options and the like; a store that has booted once in the same machine configuration starts
faster. It is made once per build tree and then only ever opened with snapshot=on, so parallel
boots share it."""

import fcntl
import os
from pathlib import Path
from typing import Optional

from . import esp, qemu
from .build import Build


def _fresh(path: Path, firmware: qemu.Firmware) -> bool:
    if not path.exists():
        return False
    mtime = path.stat().st_mtime
    return mtime >= firmware.vars_template.stat().st_mtime


def warmed_vars(build: Build, firmware: qemu.Firmware = qemu.OVMF_X64,
                log=print) -> Optional[Path]:
    """The warmed store for firmware, made on first use by booting the probe from an ESP with a
    writable copy of the template. None when that boot fails: callers then boot with the template."""
    state = build.state_dir
    state.mkdir(parents=True, exist_ok=True)
    path = state / f"ovmf-{firmware.name}-vars-warm.fd"
    with open(state / f"ovmf-{firmware.name}-vars.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _fresh(path, firmware):
            return path
        if not build.probe.is_file():
            log(f"warm vars: {build.probe} is missing; booting with fresh variables")
            return None
        work = state / f"warm-{firmware.name}"
        work.mkdir(exist_ok=True)
        image = esp.make_esp(work / "esp.img", {"EFI/BOOT/BOOTX64.EFI": build.probe}, work / "files")
        candidate = qemu.private_vars_copy(firmware, work / "vars.fd")
        result = qemu.run_qemu(work, name="warm", esp=image, firmware=firmware,
                               vars_file=candidate, vars_snapshot=False, timeout=120)
        if not result.succeeded:
            log(f"warm vars: {result.summary()}; booting with fresh variables (logs in {work})")
            return None
        os.replace(candidate, path)
        log(f"warm vars: {path} ({result.elapsed:.1f} s)")
        return path
