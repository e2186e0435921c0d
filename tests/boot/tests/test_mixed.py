"""kimage on 32-bit UEFI firmware (OVMF ia32). The firmware never starts an x86-64 image, so a
32-bit loader of ours (fixtures/mixed) enters it: through the IA-32 entry that its ".compat"
record names, or through the 32-bit EFI hand-over entry with a boot-parameters page of its own.
Either way the EFI entry stub switches to long mode and makes every firmware call through the
mixed-mode thunk; the test kernel reports what it was handed."""

import hashlib
import os

from harness import measure, qemu
from harness.bed import boot_test
from harness.tpm import Swtpm
from tests.checks import expect_equal, expect_in, expect_initrd_data
from tests.test_graphics import DISPLAY_SLOT, expect_frame_buffer
from tests.test_pci import PCI_COMMAND_BUS_MASTER, option_rom
from tests.test_kimage import kernel_text_bytes, expect_e820_matches_efi_map, expect_kernel_ran
from tests.test_tables import SEED_TABLE_GUID, table_guids

MIXED = ("kimage", "mixed-loader32")
EFI_UNSUPPORTED_32 = 0x80000003
SECURE_BOOT_DISABLED = "2"


def boot_mixed(bed, mode: str, cmdline: str, files=None, cpu=None, **kwargs):
    esp = {"EFI/BOOT/BOOTIA32.EFI": bed.build.mixed_loader32, "kimage.efi": bed.build.kimage,
           "mixed/mode": mode, "mixed/cmdline": cmdline, **(files or {})}
    extra = ("-cpu", cpu) if cpu else ()
    return bed.boot(esp_files=esp, firmware=qemu.OVMF_IA32, extra_args=extra, timeout=90, **kwargs)


@boot_test(needs=MIXED, timeout=180)
def compat_entry(bed):
    """The ".compat" road: LoadOptions become the command line, an "initrd=" file of the image's
    volume the initrd, the e820 table is the 32-bit firmware's final map converted, and the
    firmware's facts arrive: a random-seed table of 32 RNG bytes in the 32-bit configuration
    tables, the Secure Boot state (off with the empty variable store), and the 32-bit GOP switched
    to the mode "video=efifb:" asks for, its frame buffer in screen_info."""
    initrd = os.urandom(20_000)
    cmdline = ("console=ttyS0 kimage.road=compat initrd=\\mixed\\initrd.img video=efifb:800x600 "
               f"test_kernel.pci={DISPLAY_SLOT}")
    b = boot_mixed(bed, "compat", cmdline, {"mixed/initrd.img": initrd}, rng=True,
                   display=("VGA,addr=0x3",)).expect_success()
    r = b.report
    expect_equal(r["mixed.road"], "compat", "loader road")
    expect_kernel_ran(r, signature="EL32")
    expect_equal(kernel_text_bytes(r["cmdline"]), cmdline.encode(), "command line")
    expect_initrd_data(r, initrd)
    expect_e820_matches_efi_map(r)
    # The console went through the 32-bit ConOut.
    expect_in("EFI stub: Loaded initrd from command line option", b.console, "serial console")
    expect_equal(int(r["efi_systab"], 16) >> 32, 0, "system table below 4 GiB")
    expect_equal(table_guids(r).count(SEED_TABLE_GUID), 1, "random-seed tables")
    expect_equal(int(r["random_seed_size"]), 32, "random-seed table size")
    expect_equal(r["secure_boot"], SECURE_BOOT_DISABLED, "secure_boot")
    expect_frame_buffer(r, 800, 600)


@boot_test(needs=MIXED, timeout=180)
def handover_entry32(bed):
    """The 32-bit hand-over road: the loader's page as it is (its setup header copy, loader type
    and 8-bit command line), the initrd from the loader's LoadFile2 provider, measured into PCR 9
    through the 32-bit TCG2 protocol (its 64-bit arguments in halves) and the event log copied; a
    network card's option ROM read from the 32-bit PCI I/O protocol, and with
    "efi=disable_early_pci_dma" a root port's bus mastering stopped through it."""
    initrd = os.urandom(30_001)
    image_size = 4 * 1024
    rom = option_rom(6 * 1024, image_size, 0x8086, 0x100E)
    rom_path = bed.path("e1000.rom")
    rom_path.write_bytes(rom)
    extra = ["-device", f"e1000,romfile={rom_path},addr=0x5",
             "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x10,chassis=1",
             "-device", "virtio-rng-pci,bus=rp1"]
    cmdline = "console=ttyS0 kimage.road=handover32 efi=disable_early_pci_dma test_kernel.pci=00:10.0"
    with Swtpm(bed.path("tpm")) as tpm:
        b = boot_mixed(bed, "handover", cmdline, {"mixed/initrd.img": initrd},
                       tpm_args=[*tpm.qemu_args(), *extra]).expect_success()
        pcr = tpm.pcr_read(9)
    r = b.report
    expect_equal(r["mixed.road"], "handover", "loader road")
    expect_kernel_ran(r, type_of_loader="0xff", signature="EL32")
    expect_equal(r["cmdline"], cmdline, "command line")
    expect_equal(r["version"], "0x20f", "setup header version the loader copied")
    expect_initrd_data(r, initrd)
    expect_e820_matches_efi_map(r)
    expect_in("EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path", b.console, "serial console")
    expect_in("EFI stub: Measured initrd data into PCR 9", b.console, "serial console")
    expect_equal(pcr.hex(), measure.replay([initrd]).hex(), "PCR 9")
    if int(r["tpm_log_size"]) == 0:
        raise AssertionError("no TPM event log copy")
    expect_equal(r["pci_rom_count"], "1", "option-ROM nodes")
    vendor, devid, segment, bus, device, function, pcilen, _ = r["pci_rom.0"].split(",")
    expect_equal([int(v, 16) for v in (vendor, devid, segment, bus, device, function)],
                 [0x8086, 0x100E, 0, 0, 5, 0], "ids and location")
    expect_equal(int(pcilen), image_size, "pcilen")
    expect_equal(r["pci_rom_sha256.0"], hashlib.sha256(rom[:image_size]).hexdigest(), "ROM bytes")
    port = r["pci_config.0"].split(",")
    expect_equal(bool(int(port[3], 16) & PCI_COMMAND_BUS_MASTER), False, "root port bus master")


@boot_test(needs=MIXED, timeout=180)
def no_long_mode(bed):
    """A processor without long mode: the IA-32 entry returns EFI_UNSUPPORTED in its 32-bit form,
    at once, and the loader sees it."""
    b = boot_mixed(bed, "compat", "console=ttyS0", cpu="qemu32").expect_success()
    r = b.report
    expect_equal(int(r["mixed.status"], 16), EFI_UNSUPPORTED_32, "status of the IA-32 entry")
    expect_equal(r.values("test_kernel"), [], "test kernel report")
