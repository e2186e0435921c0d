"""Where the build tree keeps what the boot tests boot."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Build:
    dir: Path

    @property
    def probe(self) -> Path:
        return self.dir / "efi" / "probe.efi"

    @property
    def launcher(self) -> Path:
        return self.dir / "efi" / "launcher.efi"

    @property
    def stub(self) -> Path:
        return self.dir / "efi" / "ukimage.efi"

    @property
    def assemble_tool(self) -> Path:
        return self.dir / "tools" / "uki-assemble" / "uki-assemble"

    @property
    def state_dir(self) -> Path:
        """Shared, reusable state of the boot tests (the warmed variable store)."""
        return self.dir / "tests" / "boot" / "state"

    def output(self, what: str) -> Path:
        """A build output by its short name, as tests list them in needs=."""
        paths = {"probe": self.probe, "launcher": self.launcher, "stub": self.stub,
                 "assemble": self.assemble_tool}
        return paths[what]
