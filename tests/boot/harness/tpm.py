"""One software TPM 2.0 (swtpm) per boot, in its own state directory. It is started without
--terminate so that the host can still read its PCRs after QEMU has exited."""

import os
import signal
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
