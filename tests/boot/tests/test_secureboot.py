"""Secure Boot with the snakeoil keys enrolled: a signed unified image starts its unsigned .tavik, the
stub then refuses command lines from outside a signed image that brings its own, and the firmware
still refuses every other unsigned image."""

import hashlib

from harness import measure, secureboot
from harness.bed import boot_test, utf16z
from harness.qemu import OVMF_X64_SECURE
from harness.tpm import Swtpm
from tests.checks import (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION, EFI_SUCCESS, TpmEvent, expect_command_line,
                          expect_equal, expect_no_stub_messages, expect_probe_ran, loader_variables,
                          stub_messages, tpm_events)

STUB = ("probe", "launcher", "stub", "assemble")
EMBEDDED = "console=ttyS0 embedded=1"


def signed(bed, path, name=None):
    return secureboot.sign(path, bed.path(f"{name or path.stem}.signed.efi"), bed.dir)


def expect_secure_boot_on(r):
    expect_equal(r["probe.secure_boot"], "1", "SecureBoot as the probe reads it")


@boot_test(needs=STUB)
def signed_image_starts_unsigned_tavik(bed):
    """The firmware verifies the signed unified image; the stub lets exactly its .tavik through,
    unsigned as it is."""
    image = signed(bed, bed.assemble([(".tavik", bed.build.probe), (".cmdline", EMBEDDED)]))
    b = bed.boot_direct(image, firmware=OVMF_X64_SECURE).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_secure_boot_on(r)
    expect_no_stub_messages(b.console)
    expect_command_line(r, EMBEDDED)


@boot_test(needs=STUB)
def unsigned_image_refused(bed):
    """The same image unsigned never starts: the firmware refuses it."""
    image = bed.assemble([(".tavik", bed.build.probe), (".cmdline", EMBEDDED)])
    b = bed.boot_direct(image, firmware=OVMF_X64_SECURE, timeout=60)
    expect_equal((b.ended, b.marker), ("hang", "Access Denied"), "how the boot ended")
    expect_equal("probe.start" in b.report, False, "probe started")


EXTRA = "io.vantrel.stub.kernel-cmdline-extra=extra.word=1"

# Each case: whether the image embeds a command line, the options the launcher passes, the SMBIOS
# type-11 string (or None), the command line the probe must see, and the texts measured into PCR 12.
OPTION_CASES = {
    # A signed image's own command line cannot be overridden, and the ignored options are not
    # measured.
    "embedded-wins": (True, "override=1", None, EMBEDDED, ()),
    # Without one, passed options are used (and measured) as without Secure Boot.
    "no-embedded": (False, "quiet probe.test=1", None, "quiet probe.test=1", ("quiet probe.test=1",)),
    # The SMBIOS extra text is still appended, and measured, behind the embedded command line.
    "embedded-smbios": (True, "override=1", EXTRA, EMBEDDED + " extra.word=1", ("extra.word=1",)),
}


@boot_test(needs=STUB, cases=OPTION_CASES)
def passed_options(bed, case):
    has_cmdline, options, smbios, cmdline, measured = case
    sections = [(".tavik", bed.build.probe), (".osrel", "ID=vantrel-test\n")]
    if has_cmdline:
        sections.append((".cmdline", EMBEDDED))
    image = signed(bed, bed.assemble(sections))
    with Swtpm(bed.path("tpm")) as tpm:
        b = bed.boot(esp_files={"EFI/BOOT/BOOTX64.EFI": signed(bed, bed.build.launcher),
                                "launch/image.efi": image, "launch/options.bin": utf16z(options)},
                     firmware=OVMF_X64_SECURE, tpm_args=tpm.qemu_args(),
                     smbios=[f"type=11,value={smbios}"] if smbios else []).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_secure_boot_on(r)
    expect_no_stub_messages(b.console)
    expect_command_line(r, cmdline)

    # The signature lies outside every section: the signed image measures as its sections are.
    expect_equal(r["probe.tpm.pcr11"], measure.pcr11(image).hex(), "PCR 11")
    expect_equal(r["probe.tpm.pcr12"], measure.pcr12(measured).hex(), "PCR 12")
    expected12 = [TpmEvent(12, measure.EV_IPL, hashlib.sha256(utf16z(t)).digest(), utf16z(t)) for t in measured]
    expect_equal(tpm_events(r, 12), expected12, "PCR 12 event log")
    v = loader_variables(r)
    expect_equal(v["StubPcrKernelImage"].text, "11", "StubPcrKernelImage")
    params = v.get("StubPcrKernelParameters")
    expect_equal(params and params.text, "12" if measured else None, "StubPcrKernelParameters")


# The image the launcher loads once the stub has returned: (signed?, statuses that pass).
AFTER_CASES = {
    "unsigned-refused": (False, (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION)),
    "signed-loads": (True, (EFI_SUCCESS,)),
}


@boot_test(needs=STUB, cases=AFTER_CASES)
def verification_after_stub_returns(bed, case):
    """The stub's leniency ends with its one LoadImage: once it has returned, the firmware verifies
    images as before, refusing an unsigned one and loading a signed one."""
    sign_after, wanted = case
    image = signed(bed, bed.assemble([(".tavik", bed.build.probe), (".cmdline", "probe.return=0")]))
    after = signed(bed, bed.build.probe, "after") if sign_after else bed.build.probe
    b = bed.boot(esp_files={"EFI/BOOT/BOOTX64.EFI": signed(bed, bed.build.launcher), "launch/image.efi": image,
                            "launch/after.efi": after},
                 firmware=OVMF_X64_SECURE).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_secure_boot_on(r)
    # The probe's return makes the stub report a kernel image that came back; that is all it says.
    others = [m for m in stub_messages(b.console) if not m.endswith("Error starting kernel image: Success")]
    expect_equal(others, [], "other stub messages")
    expect_equal(r.status("launcher.start_image"), EFI_SUCCESS, "what the stub returned")
    status = r.status("launcher.after_load_image")
    if status not in wanted:
        raise AssertionError(f"LoadImage after the stub: {status:#x}, expected one of "
                             f"{', '.join(f'{w:#x}' for w in wanted)}")
