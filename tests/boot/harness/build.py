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
    def kimage(self) -> Path:
        """The kernel boot image, carrying the test kernel."""
        return self.dir / "kimage" / "kimage.efi"

    @property
    def mixed_loader32(self) -> Path:
        """The 32-bit loader that starts kimage through its 32-bit entries on IA-32 firmware."""
        return self.dir / "efi" / "mixed-loader32.efi"

    @property
    def addon_base(self) -> Path:
        """The base image of addons (uki-assemble --addon --stub)."""
        return self.dir / "efi" / "addon-base.efi"

    @property
    def assemble_tool(self) -> Path:
        return self.dir / "tools" / "uki-assemble" / "uki-assemble"

    @property
    def loader32(self) -> Path:
        """The 32-bit boot-protocol loader: a multiboot kernel for QEMU's -kernel under SeaBIOS."""
        return self.dir / "tests" / "boot" / "loader32.elf"

    @property
    def loader64(self) -> Path:
        """The 64-bit boot-protocol loader: an EFI application that enters the start-up code."""
        return self.dir / "efi" / "loader64.efi"

    @property
    def state_dir(self) -> Path:
        """Shared, reusable state of the boot tests (the warmed variable store)."""
        return self.dir / "tests" / "boot" / "state"

    def output(self, what: str) -> Path:
        """A build output by its short name, as tests list them in needs=."""
        paths = {"probe": self.probe, "launcher": self.launcher, "stub": self.stub,
                 "assemble": self.assemble_tool, "kimage": self.kimage,
                 "addon-base": self.addon_base, "loader32": self.loader32, "loader64": self.loader64,
                 "mixed-loader32": self.mixed_loader32}
        return paths[what]
