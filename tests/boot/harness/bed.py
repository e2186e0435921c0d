"""The test bed each boot test gets: a fresh temporary directory, the build's fixtures, and helpers
that build ESPs, assemble unified images and boot them. Tests register with @boot_test."""

import functools
import os
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

from . import esp, gpt, qemu, uki, varstore
from .build import Build


@dataclass
class RegisteredTest:
    name: str
    function: Callable
    timeout: int
    needs: tuple


REGISTRY: dict[str, RegisteredTest] = {}


def boot_test(timeout: int = 120, needs: Sequence[str] = ("probe",), cases: Optional[dict] = None):
    """Registers a test function taking (bed) or, with cases, (bed, case). Each case becomes its
    own test "<module>.<function>.<case name>". timeout is CTest's limit for the whole test; needs
    names the build outputs (Build.output) it boots."""
    def register(fn):
        module = fn.__module__.rsplit(".", 1)[-1].removeprefix("test_")
        base = f"{module}.{fn.__name__}"
        if cases is None:
            REGISTRY[base] = RegisteredTest(base, fn, timeout, tuple(needs))
        else:
            for case_name, case in cases.items():
                name = f"{base}.{case_name}"
                REGISTRY[name] = RegisteredTest(name, functools.partial(fn, case=case), timeout, tuple(needs))
        return fn
    return register


def utf16z(text: str) -> bytes:
    """LoadOptions as a boot loader passes a command line: UTF-16LE with its NUL."""
    return text.encode("utf-16-le") + b"\0\0"


class TestBed:
    def __init__(self, build: Build, name: str, workdir: Path, log=print):
        self.build = build
        self.name = name
        self.dir = workdir
        self.log = log
        self.boots: list[qemu.BootResult] = []
        self._vars: Optional[Path] = None
        self._counters: dict[str, int] = {}

    def path(self, name: str) -> Path:
        return self.dir / name

    def _next(self, prefix: str) -> str:
        n = self._counters[prefix] = self._counters.get(prefix, 0) + 1
        return f"{prefix}{n}"

    def esp(self, files: dict, name: Optional[str] = None) -> Path:
        name = name or self._next("esp")
        return esp.make_esp(self.path(f"{name}.img"), files, self.path(f"{name}-files"))

    def gpt_esp(self, files: dict, partition_guid: uuid.UUID, name: Optional[str] = None) -> Path:
        """A GPT disk whose one partition, with this unique GUID, is an ESP holding files."""
        name = name or self._next("gpt")
        fat = esp.make_esp(self.path(f"{name}-fat.img"), files, self.path(f"{name}-files"))
        return gpt.make_gpt_disk(self.path(f"{name}.img"), fat, partition_guid, uuid.uuid4())

    def assemble(self, sections: Sequence[uki.Section], name: Optional[str] = None,
                 addon: bool = False) -> Path:
        name = name or self._next("uki")
        return uki.assemble(self.build.assemble_tool, self.build.stub, self.path(f"{name}.efi"),
                            sections, self.path("sections"), addon=addon)

    def assemble_addon(self, sections: Sequence[uki.Section], name: Optional[str] = None) -> Path:
        """An addon: the addon base image with sections (.cmdline, .initrd, .ucode, ...)."""
        name = name or self._next("addon")
        return uki.assemble(self.build.assemble_tool, self.build.addon_base, self.path(f"{name}.addon.efi"),
                            sections, self.path("sections"), addon=True)

    def vars_file(self, firmware: qemu.Firmware) -> Optional[Path]:
        if firmware is not qemu.OVMF_X64:
            return None  # the template itself, under snapshot=on
        if self._vars is None:
            self._vars = varstore.warmed_vars(self.build, firmware, log=self.log) or firmware.vars_template
        return self._vars

    def boot(self, *, esp_files: Optional[dict] = None, esp_image: Optional[Path] = None,
             firmware: qemu.Firmware = qemu.OVMF_X64, gpt_partition: Optional[uuid.UUID] = None,
             **kwargs) -> qemu.BootResult:
        """One QEMU run (see qemu.run_qemu for kwargs), kept for the failure report. esp_files
        become a bare FAT image, or with gpt_partition the ESP partition of a GPT disk."""
        if esp_files is not None:
            esp_image = self.gpt_esp(esp_files, gpt_partition) if gpt_partition else self.esp(esp_files)
        kwargs.setdefault("vars_file", self.vars_file(firmware))
        result = qemu.run_qemu(self.dir, name=self._next("boot"), esp=esp_image, firmware=firmware,
                               **kwargs)
        self.boots.append(result)
        return result

    def boot_direct(self, image: Path, extra_files: Optional[dict] = None, **kwargs) -> qemu.BootResult:
        """image as \\EFI\\BOOT\\BOOTX64.EFI: the firmware starts it from its own boot option."""
        return self.boot(esp_files={"EFI/BOOT/BOOTX64.EFI": image, **(extra_files or {})}, **kwargs)

    def boot_launched(self, image: Path, options: Optional[bytes] = None,
                      extra_files: Optional[dict] = None, **kwargs) -> qemu.BootResult:
        """The launcher starts image with exactly options as LoadOptions (None: no options).
        extra_files go to the ESP too, e.g. {"launch/rival-initrd": b"..."}."""
        files = {"EFI/BOOT/BOOTX64.EFI": self.build.launcher, "launch/image.efi": image}
        if options is not None:
            files["launch/options.bin"] = options
        files.update(extra_files or {})
        return self.boot(esp_files=files, **kwargs)

    def failure_report(self, lines: int = 40) -> str:
        out = []
        for b in self.boots:
            out.append(f"--- {b.summary()}")
            out.append(f"    serial log: {b.serial_path}")
            out.append(f"    debugcon:   {b.debugcon_path}")
            out.append(f"    qemu:       {' '.join(map(str, b.command))}")
            tail = b.console.rstrip("\n").split("\n")[-lines:]
            out.append(f"--- serial log, last {len(tail)} lines:")
            out.extend("    " + l for l in tail)
            out.append("--- debugcon:")
            out.extend("    " + l for l in b.debugcon.rstrip("\n").split("\n")[-2 * lines:])
            try:
                err = b.stderr_path.read_text(errors="replace").strip()
            except FileNotFoundError:
                err = ""
            if err:
                out.append("--- qemu stderr:")
                out.extend("    " + l for l in err.split("\n")[-lines:])
        return "\n".join(out)


def keep_setting() -> str:
    """VB_KEEP=1 keeps every test's directory, VB_KEEP=failed only failing ones."""
    v = os.environ.get("VB_KEEP", "")
    return "all" if v in ("1", "all", "yes") else ("failed" if v == "failed" else "")
