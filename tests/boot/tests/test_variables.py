"""The Loader* and Stub* variables the stub publishes for the booted system, as the probe finds them
under real firmware: the ESP's partition GUID when the ESP is a GPT partition, the image's path as
the firmware gave it, the firmware's own identification, and Loader* values a boot manager set
earlier left alone."""

import re
import uuid
from pathlib import Path

from harness.bed import boot_test
from tests.checks import expect_equal, expect_no_stub_messages, expect_probe_ran, loader_variables

STUB = ("probe", "launcher", "stub", "assemble")
VERSION_HEADER = Path(__file__).resolve().parents[3] / "src" / "boot" / "flow" / "version.h"
STUB_FEATURES = bytes.fromhex("ff07000000000000")

# What a boot manager that ran before the stub wrote.
PRESET = {
    "LoaderDevicePartUUID": "01234567-89AB-CDEF-0123-456789ABCDEF",
    "LoaderImageIdentifier": r"\EFI\preset\loader.efi",
    "LoaderFirmwareInfo": "Preset Firmware 9.99",
    "LoaderFirmwareType": "UEFI 9.99",
}


def stub_info() -> str:
    defines = dict(re.findall(r'#define (VB_\w+) "([^"]*)"', VERSION_HEADER.read_text()))
    return f"{defines['VB_PACKAGE_NAME']}-stub {defines['VB_DISTRO_VERSION']}"


def firmware_texts(r) -> tuple[str, str]:
    """LoaderFirmwareInfo and LoaderFirmwareType as the system table's fields make them: the vendor
    and its revision, and the UEFI revision, each as major.minor with two minor digits."""
    fw, uefi = int(r["probe.firmware_revision"], 16), int(r["probe.uefi_revision"], 16)
    return (f"{r['probe.firmware_vendor']} {fw >> 16}.{fw & 0xFFFF:02d}",
            f"UEFI {uefi >> 16}.{uefi & 0xFFFF:02d}")


def part_uuid_text(guid: uuid.UUID) -> str:
    return str(guid).upper()


# Each case: GPT disk or bare FAT volume, booted directly or through the launcher, and whether the
# launcher presets the Loader* variables.
CASES = {
    "gpt-direct": (True, False, False),
    "gpt-launched-preset": (True, True, True),
    # A FAT volume without a partition table has no partition GUID to publish.
    "bare-fat-direct": (False, False, False),
}


@boot_test(needs=STUB, cases=CASES)
def published_variables(bed, case):
    gpt, launched, preset = case
    partition = uuid.uuid4()
    image = bed.assemble([(".tavik", bed.build.probe), (".cmdline", "console=ttyS0")])
    kwargs = {"gpt_partition": partition} if gpt else {}
    if launched:
        files = {"launch/loader-variables": "".join(f"{k}={v}\n" for k, v in PRESET.items())} if preset else {}
        b = bed.boot_launched(image, None, files, **kwargs).expect_success()
        path = r"\launch\image.efi"
    else:
        b = bed.boot_direct(image, **kwargs).expect_success()
        path = r"\EFI\BOOT\BOOTX64.EFI"
    r = b.report
    expect_probe_ran(r)
    expect_no_stub_messages(b.console)
    if preset:
        expect_equal(r.status("launcher.loader_variables"), 0, "presetting the Loader variables")

    v = loader_variables(r)
    info, fw_type = firmware_texts(r)
    expected = {
        "LoaderImageIdentifier": path,
        "LoaderFirmwareInfo": info,
        "LoaderFirmwareType": fw_type,
        "StubInfo": stub_info(),
        "StubProfile": "0",
        "StubImageIdentifier": path,
    }
    if gpt:
        expected["LoaderDevicePartUUID"] = expected["StubDevicePartUUID"] = part_uuid_text(partition)
    if preset:
        expected.update(PRESET)
    texts = {name: var.text for name, var in v.items() if name != "StubFeatures"}
    expect_equal(dict(sorted(texts.items())), dict(sorted(expected.items())), "variables of the loader vendor")
    expect_equal(v["StubFeatures"].value, STUB_FEATURES, "StubFeatures")
    for name, var in v.items():
        expect_equal(var.attributes, 0x6, f"attributes of {name}")
