"""The PCI steps of kimage's EFI entry stub on real firmware: the option ROM of a network card
reaches the kernel as a setup_data node, and "efi=disable_early_pci_dma" leaves the bridges without
bus mastering. The test kernel reads the nodes and the devices' configuration space itself."""

import hashlib
import os
import struct

from harness.bed import boot_test
from tests.checks import expect_equal
from tests.test_kimage import KIMAGE, expect_kernel_ran

PCI_COMMAND_BUS_MASTER = 0x4


def option_rom(file_size: int, image_size: int, vendor: int, device: int) -> bytes:
    """A ROM file holding one x86 image of image_size bytes (a multiple of 512) with its PCI data
    structure, padded to file_size with bytes that are not part of the image."""
    rom = bytearray(os.urandom(file_size))
    rom[0:2] = b"\x55\xaa"
    rom[2] = image_size // 512
    pcir_at = 0x40
    struct.pack_into("<H", rom, 0x18, pcir_at)
    pcir = b"PCIR" + struct.pack("<HHHHB3sHHBBH", vendor, device, 0, 0x18, 0, b"\x00\x00\x02",
                                 image_size // 512, 0, 0, 0x80, 0)  # code type x86, last image
    rom[pcir_at:pcir_at + len(pcir)] = pcir
    return bytes(rom)


@boot_test(needs=KIMAGE)
def option_rom_node(bed):
    """A network card with an option ROM: one pci_rom node (type 3) with the card's ids and
    location and the ROM image's bytes, as long as the image (not the file) is; a card without a
    ROM gets none."""
    image_size = 6 * 1024
    rom = option_rom(8 * 1024, image_size, 0x8086, 0x100E)
    rom_path = bed.path("e1000.rom")
    rom_path.write_bytes(rom)
    extra = ["-device", f"e1000,romfile={rom_path},addr=0x5", "-device", "virtio-rng-pci,addr=0x6"]
    r = bed.boot(kernel=bed.build.kimage, append="console=ttyS0", extra_args=extra).expect_success().report
    expect_kernel_ran(r)
    expect_equal(r["pci_rom_count"], "1", "option-ROM nodes")
    vendor, devid, segment, bus, device, function, pcilen, length = r["pci_rom.0"].split(",")
    expect_equal((int(vendor, 16), int(devid, 16)), (0x8086, 0x100E), "vendor and device id")
    expect_equal([int(v, 16) for v in (segment, bus, device, function)], [0, 0, 5, 0], "location")
    expect_equal(int(pcilen), image_size, "pcilen")
    expect_equal(int(length), image_size + 48, "len")
    expect_equal(r["pci_rom_head.0"][:4], "55aa", "first bytes")
    expect_equal(r["pci_rom_sha256.0"], hashlib.sha256(rom[:image_size]).hexdigest(), "ROM bytes")
    nodes = [r[f"setup_data.{i}"].split(",") for i in range(int(r["setup_data_count"]))]
    expect_equal([int(n[1], 16) for n in nodes], [3], "setup_data node types")


DMA_CASES = {
    # case -> (command line words, whether the bridge still masters the bus)
    "default": ("", True),
    "disabled": ("efi=disable_early_pci_dma", False),
}


@boot_test(needs=KIMAGE, cases=DMA_CASES)
def dma_stop(bed, case):
    """A PCIe root port with a device behind it: with "efi=disable_early_pci_dma" the kernel finds
    the port's bus-master bit cleared; without it the firmware's setting (on) stands."""
    words, mastering = case
    extra = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x10,chassis=1",
             "-device", "virtio-rng-pci,bus=rp1"]
    append = f"console=ttyS0 {words} test_kernel.pci=00:10.0,01:00.0"
    r = bed.boot(kernel=bed.build.kimage, append=append, extra_args=extra).expect_success().report
    expect_kernel_ran(r)
    port = r["pci_config.0"].split(",")
    expect_equal(port[0], "00:10.0", "root port")
    expect_equal(int(port[4], 16), 0x0604, "root port class")
    expect_equal(bool(int(port[3], 16) & PCI_COMMAND_BUS_MASTER), mastering, "root port bus master")
    behind = r["pci_config.1"].split(",")
    expect_equal(int(behind[1], 16), 0x1AF4, "device behind the port")
