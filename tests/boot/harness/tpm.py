"""One software TPM 2.0 (swtpm) per boot, in its own state directory. It is started without
--terminate so that the host can still read its PCRs after QEMU has exited."""

import os
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path


class Swtpm:
    def __init__(self, state_dir: Path, interface: str = "tpm-crb"):
        self.dir = state_dir
        self.interface = interface  # tpm-crb or tpm-tis
        self.ctrl = state_dir / "ctrl.sock"
        self.pid_file = state_dir / "swtpm.pid"

    def start(self) -> "Swtpm":
        self.dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
                        "--ctrl", f"type=unixio,path={self.ctrl}", "--pid", f"file={self.pid_file}",
                        "--daemon"], check=True, capture_output=True)
        for _ in range(100):
            if self.ctrl.exists():
                break
            time.sleep(0.02)
        return self

    def qemu_args(self) -> list[str]:
        return ["-chardev", f"socket,id=chrtpm,path={self.ctrl}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", f"{self.interface},tpmdev=tpm0"]

    def pcr_read(self, pcr: int) -> bytes:
        """The SHA-256 bank's value of pcr, read from the host once QEMU has gone: a new data
        channel over the control socket (CMD_SET_DATAFD), then TPM2_PCR_Read on it."""
        ctrl = socket.socket(socket.AF_UNIX)
        mine, theirs = socket.socketpair()
        try:
            ctrl.settimeout(5)
            mine.settimeout(5)
            ctrl.connect(str(self.ctrl))
            socket.send_fds(ctrl, [struct.pack(">I", 16)], [theirs.fileno()])
            result, = struct.unpack(">I", ctrl.recv(4))
            if result != 0:
                raise RuntimeError(f"swtpm CMD_SET_DATAFD failed: {result:#x}")
            sel = bytearray(3)
            sel[pcr // 8] |= 1 << (pcr % 8)
            body = struct.pack(">IHB", 1, 0x000B, 3) + bytes(sel)
            mine.sendall(struct.pack(">HII", 0x8001, 10 + len(body), 0x17E) + body)
            r = mine.recv(4096)
        finally:
            for s in (ctrl, mine, theirs):
                s.close()
        if r[6:10] != b"\0\0\0\0":
            raise RuntimeError(f"TPM2_PCR_Read({pcr}) failed: response code {r[6:10].hex()}")
        size, = struct.unpack(">H", r[28:30])
        return r[30:30 + size]

    def stop(self) -> None:
        try:
            pid = int(self.pid_file.read_text().strip())
        except (FileNotFoundError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def __enter__(self) -> "Swtpm":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
