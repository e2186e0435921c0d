"""Self-tests of the test bed: the probe and the launcher do what the other boot tests rely on."""

import hashlib
import os

from harness.bed import boot_test, utf16z
from harness.qemu import DEFAULT_HANG_MARKERS
from tests.checks import (ACPI_20_TABLE_GUID, EFI_ABORTED, EFI_NOT_FOUND, EFI_SUCCESS, SMBIOS_TABLE_GUID,
                          expect_command_line, expect_equal, expect_in, expect_initrd,
                          expect_load_options, expect_no_initrd, expect_probe_ran)


@boot_test(needs=("probe",))
def probe_boots_directly(bed):
    """Started by the firmware's own boot option, the probe reports in full and ends QEMU."""
    b = bed.boot_direct(bed.build.probe).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_equal(r["probe.device_handle"], "nonnull", "DeviceHandle")
    expect_equal(r["probe.file_path"].upper(), r"\EFI\BOOT\BOOTX64.EFI", "FilePath")
    expect_no_initrd(r)

    tables = r.values("probe.config_table")
    expect_equal(len(tables), int(r["probe.config_tables"]), "configuration tables listed")
    guids = [t.split(" ")[0] for t in tables]
    for guid in (ACPI_20_TABLE_GUID, SMBIOS_TABLE_GUID):
        expect_in(guid, " ".join(guids), "configuration tables")
    if any(int(t.split(" ")[1], 16) == 0 for t in tables):
        raise AssertionError(f"a configuration table with a NULL pointer: {tables}")

    # The same lines reach the serial console through ConOut.
    for line in ("probe.start=1", "probe.end=1", f"probe.config_tables={len(tables)}"):
        expect_in(line, b.console, "serial console")


# Each case: the bytes of \launch\options.bin (None: no file) and the status the probe is told to
# return (None: it ends QEMU itself).
LAUNCHER_OPTION_CASES = {
    # Non-ASCII in the BMP, a surrogate pair and a backslash, NUL-terminated.
    "utf16-text": (utf16z("probe.return=8000000000000015 \u00fcn\u00efc\u00f6de \U0001F600 a\\b"), EFI_ABORTED),
    # Odd length, no NUL, not text: passed through as bytes.
    "raw-odd-length": (bytes([0x01, 0x02, 0x03]), None),
    "absent": (None, None),
}


@boot_test(needs=("probe", "launcher"), cases=LAUNCHER_OPTION_CASES)
def launcher_passes_exact_options(bed, case):
    options, returned = case
    b = bed.boot_launched(bed.build.probe, options).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_load_options(r, options or b"")
    expect_equal(r["launcher.options_size"], "absent" if options is None else str(len(options)),
                 "launcher options size")
    # Loaded from a file path on its volume, the started image has both halves of its origin.
    expect_equal(r["probe.device_handle"], "nonnull", "DeviceHandle")
    expect_equal(r["probe.file_path"].split("/")[-1], r"\launch\image.efi", "FilePath")
    if options and options.endswith(b"\0\0"):
        expect_command_line(r, options[:-2].decode("utf-16-le"))
    if returned is None:
        expect_equal("launcher.start_image" in r, False, "launcher saw the probe return")
    else:
        expect_equal(r.status("probe.return"), returned, "probe's requested status")
        expect_equal(r.status("launcher.start_image"), returned, "StartImage status")
        expect_equal(r.status("launcher.initrd_after"), EFI_NOT_FOUND, "initrd protocol after return")
        expect_equal(r.keys()[-1], "launcher.end", "last report line")


@boot_test(needs=("probe", "launcher"))
def rival_initrd_reaches_probe(bed):
    """The launcher's rival LoadFile2 serves its file to the probe, whose SHA-256 agrees with the
    host's, on the initrd and on fixed inputs around the padding boundaries."""
    data = os.urandom(100_003)
    b = bed.boot_launched(bed.build.probe, utf16z("probe.selftest probe.return=0"),
                          {"launch/rival-initrd": data}).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_equal(r.status("launcher.rival_initrd"), EFI_SUCCESS, "rival initrd install")
    expect_initrd(r, data)

    expect_equal(r["probe.sha256.abc"],
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "SHA-256 of abc")
    for n in (0, 1, 55, 56, 63, 64, 65, 119, 120, 1_000_000):
        expect_equal(r[f"probe.sha256.a{n}"], hashlib.sha256(b"a" * n).hexdigest(), f"SHA-256 of {n} 'a'")

    expect_equal(r.status("launcher.start_image"), EFI_SUCCESS, "StartImage status")
    # The probe does not take the rival down: it is still there after the probe returned.
    expect_equal(r.status("launcher.initrd_after"), EFI_SUCCESS, "initrd protocol after return")
    expect_equal(r["launcher.initrd_after.handle"], "rival", "initrd provider after return")


@boot_test(needs=())
def firmware_prompt_is_a_hang(bed):
    """With nothing to boot the firmware waits at a prompt for ever. The harness must notice the
    prompt, stop QEMU well before the timeout and report a hang, never a success."""
    b = bed.boot(esp_files={"readme.txt": b"nothing to boot here\n"}, timeout=60)
    expect_equal(b.ended, "hang", "how the boot ended")
    expect_in(b.marker, " ".join(DEFAULT_HANG_MARKERS), "hang marker")
    expect_equal(b.succeeded, False, "a hang counted as success")
    if b.elapsed > 30:
        raise AssertionError(f"the hang was noticed only after {b.elapsed:.1f} s")
