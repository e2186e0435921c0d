"""Signing with the snakeoil keys that OVMF_VARS_4M.snakeoil.fd enrols."""

import subprocess
from pathlib import Path

SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")


def sign(image: Path, out: Path, workdir: Path) -> Path:
    """A copy of image signed for the snakeoil db. The shipped key is encrypted with the password
    "snakeoil"; sbsign needs it plain."""
    key = workdir / "snakeoil-db.key"
    if not key.exists():
        subprocess.run(["openssl", "pkey", "-in", str(SNAKEOIL_KEY), "-passin", "pass:snakeoil",
                        "-out", str(key)], check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", str(key), "--cert", str(SNAKEOIL_CERT), "--output", str(out),
                    str(image)], check=True, capture_output=True)
    return out
