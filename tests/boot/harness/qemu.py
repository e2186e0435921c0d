"""QEMU x86-64 (q35, TCG only) with OVMF, under a timeout. The fixtures report on debugcon
(port 0xE9) and end the run through isa-debug-exit; the serial log carries the firmware's and the
images' console. A boot that returns to the firmware leaves it waiting at a prompt for ever, so the
serial log is watched for those prompts and QEMU is stopped by its pid."""

import os
import re
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

from .report import Report

QEMU = "qemu-system-x86_64"
OVMF_DIR = Path("/usr/share/OVMF")

# isa-debug-exit turns outb(0xf4, v) into exit status (v << 1) | 1; the fixtures write 0x10 for
# success. Status 0 is never success: shutdown, reset and a triple fault all give it.
EXIT_SUCCESS = 33
EXIT_FIXTURE_FAULT = 35

# Signs that the firmware will wait for ever: its built-in shell (the banner comes 5 s before the
# "Shell>" prompt, after the startup.nsh countdown), the boot manager after a refused image, and
# the refusal itself under Secure Boot.
DEFAULT_HANG_MARKERS = ("UEFI Interactive Shell", "Shell>", "Press any key", "Access Denied")

_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[ -/]*[@-~]|[@-Z\\-_])")


@dataclass(frozen=True)
class Firmware:
    name: str
    code: Optional[Path]           # None: SeaBIOS, QEMU's default firmware, with no flash drives
    vars_template: Optional[Path]
    machine: str = "q35"
    extra_args: tuple = ()
    secure_boot: bool = False


OVMF_X64 = Firmware("x64", OVMF_DIR / "OVMF_CODE_4M.fd", OVMF_DIR / "OVMF_VARS_4M.fd")
# 32-bit (IA-32) firmware: its only code file is the Secure Boot build, whose empty variable
# store leaves Secure Boot off. It starts BOOTIA32.EFI, and never an x86-64 image.
OVMF_IA32 = Firmware("ia32", OVMF_DIR / "OVMF32_CODE_4M.secboot.fd", OVMF_DIR / "OVMF32_VARS_4M.fd")
# Secure Boot with the snakeoil keys enrolled: images signed by PkKek-1-snakeoil start.
OVMF_X64_SECURE = Firmware(
    "x64-secure", OVMF_DIR / "OVMF_CODE_4M.secboot.fd", OVMF_DIR / "OVMF_VARS_4M.snakeoil.fd",
    machine="q35,smm=on", extra_args=("-global", "driver=cfi.pflash01,property=secure,value=on"),
    secure_boot=True)


# QEMU's own BIOS: it boots -kernel through QEMU's loaders (here, multiboot) in about 0.1 s.
SEABIOS = Firmware("seabios", None, None)
SEABIOS_PC = Firmware("seabios-pc", None, None, machine="pc")


def console_text(serial: str) -> str:
    """The serial log without terminal escapes and carriage returns, for substring checks."""
    return _ESCAPE.sub("", serial).replace("\r", "")


@dataclass
class BootResult:
    name: str
    exit_code: Optional[int]  # None when the harness stopped QEMU
    ended: str                # "exit", "timeout" or "hang"
    marker: Optional[str]     # the hang marker seen, for ended == "hang"
    elapsed: float
    serial: str
    debugcon: str
    report: Report
    serial_path: Path
    debugcon_path: Path
    stderr_path: Path
    command: list = field(default_factory=list)

    @property
    def console(self) -> str:
        return console_text(self.serial)

    @property
    def succeeded(self) -> bool:
        return self.ended == "exit" and self.exit_code == EXIT_SUCCESS

    def summary(self) -> str:
        how = {"exit": f"exit status {self.exit_code}", "timeout": "timed out, stopped",
               "hang": f"stopped at hang marker {self.marker!r}"}[self.ended]
        return f"{self.name}: {how} after {self.elapsed:.1f} s"

    def expect_success(self) -> "BootResult":
        if not self.succeeded:
            raise AssertionError(f"boot did not end with status {EXIT_SUCCESS}: {self.summary()}")
        return self


def _read_new(path: Path, offset: int) -> bytes:
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except FileNotFoundError:
        return b""


def _monitor_command(path: Path, command: str) -> None:
    """One command on QEMU's human monitor, waiting for its prompt after the command."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(str(path))
        reply = b""
        while b"(qemu)" not in reply:
            reply += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        reply = b""
        while reply.count(b"(qemu)") < 1:
            reply += s.recv(4096)


def _wait_for_monitor(path: Path) -> None:
    for _ in range(100):
        if path.exists():
            return
        time.sleep(0.02)


def run_qemu(workdir: Path, *, name: str = "boot", esp: Optional[Path] = None,
             firmware: Firmware = OVMF_X64, vars_file: Optional[Path] = None,
             vars_snapshot: bool = True, kernel: Optional[Path] = None, append: Optional[str] = None,
             initrd: Optional[Path] = None, tpm_args: Sequence[str] = (),
             smbios: Sequence[str] = (), rng: bool = False, memory_mib: int = 512,
             extra_args: Sequence[str] = (), timeout: float = 60.0,
             hang_markers: Sequence[str] = DEFAULT_HANG_MARKERS,
             screendump: Optional[tuple] = None, display: Sequence[str] = (),
             monitor_steps: Sequence[tuple] = (), settle: float = 0.0,
             qemu_log: Optional[str] = None) -> BootResult:
    """Boots once and returns what happened. esp is a FAT image on virtio-blk (boot index 0);
    kernel/append/initrd are QEMU's -kernel road. vars_file defaults to the firmware's template,
    which snapshot=on keeps unwritten; pass vars_snapshot=False with a private copy to keep the
    guest's variable writes. smbios entries are -smbios arguments, e.g. "type=11,value=a=b".
    display: -device arguments of display devices (e.g. "VGA", "virtio-vga,addr=0x3").
    screendump (marker, path[, delay]): delay seconds (default 0) after the debugcon text first
    holds marker the screen is saved to path (PPM) through the monitor; without display devices the
    machine gets a VGA device for it. With SeaBIOS, kernel is QEMU's -kernel file and initrd its
    -initrd text as given (a multiboot kernel's comma-separated modules).
    monitor_steps: (marker, monitor command) pairs, each sent once, in order, as soon as the serial
    console or the debugcon text holds its marker ("" at once). settle: seconds to let the machine
    run on after a hang marker before it is stopped (to see that it stays put). qemu_log: QEMU's
    -d items (e.g. "cpu_reset"), logged to <name>-qemu.log."""
    workdir.mkdir(parents=True, exist_ok=True)
    serial_path = workdir / f"{name}-serial.log"
    debugcon_path = workdir / f"{name}-debugcon.log"
    stderr_path = workdir / f"{name}-qemu.stderr"
    for p in (serial_path, debugcon_path):
        p.unlink(missing_ok=True)

    monitor_path = workdir / f"{name}-monitor.sock"
    monitor = f"unix:{monitor_path},server,nowait" if screendump or monitor_steps else "none"
    cmd = [QEMU, "-machine", firmware.machine, "-accel", "tcg", "-m", str(memory_mib),
           "-nodefaults", "-no-reboot", "-display", "none", "-monitor", monitor,
           "-serial", f"file:{serial_path}", "-debugcon", f"file:{debugcon_path}",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           *firmware.extra_args]
    if firmware.code is not None:
        vars_file = Path(vars_file or firmware.vars_template)
        vars_drive = f"if=pflash,format=raw,file={vars_file}" + (",snapshot=on" if vars_snapshot else "")
        cmd += ["-drive", f"if=pflash,format=raw,readonly=on,file={firmware.code}", "-drive", vars_drive]
    if qemu_log:
        cmd += ["-d", qemu_log, "-D", str(workdir / f"{name}-qemu.log")]
    if esp is not None:
        cmd += ["-drive", f"if=none,id=esp,format=raw,file={esp}",
                # -kernel takes boot index 0 for itself.
                "-device", "virtio-blk-pci,drive=esp" + ("" if kernel else ",bootindex=0")]
    if kernel is not None:
        cmd += ["-kernel", str(kernel)]
        if append is not None:
            cmd += ["-append", append]
        if initrd is not None:
            cmd += ["-initrd", str(initrd)]
    for s in smbios:
        cmd += ["-smbios", s]
    if rng:
        cmd += ["-device", "virtio-rng-pci"]
    for device in display or (("VGA",) if screendump else ()):
        cmd += ["-device", device]
    cmd += [*tpm_args, *extra_args]

    dump_marker, dump_path, dump_delay = (*screendump, 0.0)[:3] if screendump else (None, None, 0.0)
    dump_due = None
    steps = list(monitor_steps)
    started = time.monotonic()
    with open(stderr_path, "wb") as stderr:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
    ended, marker, exit_code = "exit", None, None
    serial = bytearray()
    longest = max((len(m) for m in hang_markers), default=0)
    try:
        while True:
            exit_code = proc.poll()
            new = _read_new(serial_path, len(serial))
            if new:
                # Look only at the new bytes and the few before them that a marker may straddle.
                window = bytes(serial[-longest:]) + new if longest else new
                serial += new
            if steps and exit_code is None:
                seen = console_text(serial.decode("utf-8", "replace")) + \
                    _read_new(debugcon_path, 0).decode("utf-8", "replace")
                while steps and steps[0][0] in seen:
                    _wait_for_monitor(monitor_path)
                    _monitor_command(monitor_path, steps.pop(0)[1])
            if new:
                text = console_text(window.decode("utf-8", "replace"))
                hit = next((m for m in hang_markers if m in text), None)
                if hit and exit_code is None:
                    time.sleep(settle)
                    ended, marker = "hang", hit
                    break
            if dump_marker and dump_due is None and dump_marker in _read_new(debugcon_path, 0).decode(
                    "utf-8", "replace"):
                dump_due = time.monotonic() + dump_delay
            if dump_due is not None and exit_code is None and time.monotonic() >= dump_due:
                _monitor_command(monitor_path, f"screendump {dump_path}")
                dump_marker, dump_due = None, None
            if exit_code is not None:
                break
            if time.monotonic() - started > timeout:
                ended = "timeout"
                break
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            exit_code = None
    elapsed = time.monotonic() - started
    serial += _read_new(serial_path, len(serial))
    debugcon = _read_new(debugcon_path, 0).decode("utf-8", "replace")
    return BootResult(name=name, exit_code=exit_code, ended=ended, marker=marker, elapsed=elapsed,
                      serial=serial.decode("utf-8", "replace"), debugcon=debugcon,
                      report=Report(debugcon), serial_path=serial_path,
                      debugcon_path=debugcon_path, stderr_path=stderr_path, command=cmd)


def private_vars_copy(firmware: Firmware, dest: Path) -> Path:
    """A writable copy of the firmware's variable template."""
    shutil.copyfile(firmware.vars_template, dest)
    os.chmod(dest, 0o644)
    return dest
