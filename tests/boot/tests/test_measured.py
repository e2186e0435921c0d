"""Measured boot under real firmware and a software TPM: the stub measures its image's sections into
PCR 11 and the command-line text it takes from outside the image (passed options, the SMBIOS extra
text, a profile other than 0) into PCR 12. The host replays both from the image's bytes and the
texts, and compares them with what the probe reads from the TPM and finds in the event log."""

import dataclasses
import hashlib
import os
import struct
from typing import Callable, Optional

from harness import measure
from harness.bed import boot_test, utf16z
from harness.qemu import OVMF_X64
from harness.tpm import Swtpm
from tests.checks import (EFI_NOT_FOUND, TpmEvent, expect_command_line, expect_equal, expect_no_stub_messages,
                          expect_probe_ran, loader_variables, tpm_events)

STUB = ("probe", "launcher", "stub", "assemble")

EMBEDDED = "console=ttyS0 embedded=1"
EXTRA_KEY = "io.vantrel.stub.kernel-cmdline-extra"
OS_RELEASE = 'NAME="Vantrel Test"\nID=vantrel-test\nVERSION_ID=1\n'
PROFILE_EVENT_TAG = 0x13AED6DB
STUB_FEATURES = bytes.fromhex("ff07000000000000")
STUB_PCR_VARIABLES = ("StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts",
                      "StubPcrInitRDConfExts")

# Booted by the firmware's own boot option instead of the launcher.
DIRECT = object()


def smbios_type11(*strings: str) -> list[str]:
    """One -smbios argument: a type-11 structure with these strings (QEMU doubles a comma)."""
    return ["type=11," + ",".join("value=" + s.replace(",", ",,") for s in strings)]


def plain_image(bed):
    return bed.assemble([(".tavik", bed.build.probe), (".osrel", OS_RELEASE), (".initrd", os.urandom(3000)),
                         (".uname", "6.1.0-vantrel-test")])


def embedded_image(bed):
    return bed.assemble([(".tavik", bed.build.probe), (".osrel", OS_RELEASE), (".cmdline", EMBEDDED),
                         (".initrd", os.urandom(3000))])


def shuffled_image(bed):
    # Against the measuring order, with .pcrsig (never measured) and .pcrpkey (measured) among them.
    return bed.assemble([(".pcrpkey", b"-----BEGIN PUBLIC KEY-----\nnot a real key\n-----END PUBLIC KEY-----\n"),
                         (".uname", "6.1.0-vantrel-test"), (".pcrsig", '{"sha256":[]}'),
                         (".ucode", os.urandom(1500)), (".initrd", os.urandom(2500)), (".cmdline", EMBEDDED),
                         (".osrel", OS_RELEASE), (".tavik", bed.build.probe)])


def profile_image(bed):
    # Profile 1 brings a .uname the base lacks, and its own .cmdline and .initrd.
    return bed.assemble([
        (".tavik", bed.build.probe), (".osrel", OS_RELEASE), (".cmdline", "base"), (".initrd", os.urandom(2000)),
        (".profile", "ID=zero\n"), (".cmdline", "profile-zero"),
        (".profile", "ID=one\n"), (".cmdline", "profile-one"), (".initrd", os.urandom(2100)),
        (".uname", "6.2.0-one"),
    ])


@dataclasses.dataclass(frozen=True)
class Case:
    image: Callable
    options: object          # text the launcher passes as UTF-16 with its NUL, exact bytes, None (no
                             # options) or DIRECT
    cmdline: str             # what the probe must be handed
    measured: tuple = ()     # the PCR 12 texts, in order
    profile: int = 0
    smbios: tuple = ()
    machine: Optional[str] = None


CASES = {
    # Passed options on an image without .cmdline: used and measured.
    "options": Case(plain_image, "quiet probe.test=1", "quiet probe.test=1", ("quiet probe.test=1",)),
    # Passed options are tidied (blanks made spaces, the ends trimmed) before they are measured.
    "options-sanitised": Case(plain_image, " quiet\tprobe.test=1 \r\n", "quiet probe.test=1",
                              ("quiet probe.test=1",)),
    # Options that start with a control character are a boot manager's binary data, not a command
    # line: ignored, and not measured.
    "binary-options": Case(embedded_image, bytes.fromhex("0100fffe2000410000000000"), EMBEDDED),
    # Without Secure Boot passed options win over the embedded ones, and are measured.
    "options-over-embedded": Case(embedded_image, "override=1", "override=1", ("override=1",)),
    # Sections are measured in the stub's fixed order, whatever their order in the image.
    "shuffled-sections": Case(shuffled_image, None, EMBEDDED),
    # The embedded command line is covered by PCR 11 only; nothing reaches PCR 12.
    "embedded": Case(embedded_image, None, EMBEDDED),
    # Whatever the firmware's boot option carries is not measured either.
    "direct-embedded": Case(embedded_image, DIRECT, EMBEDDED),
    "embedded-smbios": Case(embedded_image, None, EMBEDDED + " extra.word=1", ("extra.word=1",),
                            smbios=tuple(smbios_type11(f"{EXTRA_KEY}=extra.word=1"))),
    # The same through the SMBIOS 3 entry point, which the stub prefers when there is one.
    "embedded-smbios3": Case(embedded_image, None, EMBEDDED + " extra.word=1", ("extra.word=1",),
                             smbios=tuple(smbios_type11(f"{EXTRA_KEY}=extra.word=1")),
                             machine="q35,smbios-entry-point-type=64"),
    # Look-alike keys before the real one; the extra text's blanks are tidied before it is
    # measured and appended after the passed options.
    "options-smbios-sanitised": Case(
        plain_image, "quiet", "quiet extra.word=1 more", ("quiet", "extra.word=1 more"),
        smbios=tuple(smbios_type11(f"{EXTRA_KEY}X=wrong", f"{EXTRA_KEY}-more=wrong", "unrelated=1",
                                   f"{EXTRA_KEY}=\t extra.word=1\tmore \t"))),
    # Profile 0 is the default: its sections replace the base ones, and it is not measured itself.
    "profile-default": Case(profile_image, None, "profile-zero"),
    # Profile 1: its number first (a tagged event), then the rest of the options.
    "profile-1-options": Case(profile_image, "@1 extra", "extra", ("extra",), profile=1),
    "profile-1-alone": Case(profile_image, "@1", "profile-one", (), profile=1),
}


def boot_case(bed, image, case: Case, tpm_args=()):
    kwargs = dict(smbios=list(case.smbios), tpm_args=list(tpm_args))
    if case.machine:
        kwargs.update(firmware=dataclasses.replace(OVMF_X64, machine=case.machine),
                      vars_file=bed.vars_file(OVMF_X64))
    if case.options is DIRECT:
        return bed.boot_direct(image, **kwargs)
    options = utf16z(case.options) if isinstance(case.options, str) else case.options
    return bed.boot_launched(image, options, **kwargs)


def _describe(events: list[TpmEvent]) -> list[str]:
    def data(d: bytes) -> str:
        try:
            return repr(d.decode("utf-16-le")) if len(d) % 2 == 0 else d.hex()
        except UnicodeDecodeError:
            return d.hex()
    return [f"pcr{e.pcr} type {e.type:#x} sha256 {e.sha256.hex()[:16]}... data {data(e.data)}" for e in events]


def expected_pcr12_events(case: Case) -> list[TpmEvent]:
    events = []
    if case.profile:
        text = utf16z(str(case.profile))
        events.append(TpmEvent(12, measure.EV_EVENT_TAG, hashlib.sha256(text).digest(),
                               struct.pack("<II", PROFILE_EVENT_TAG, len(text)) + text))
    for t in case.measured:
        text = utf16z(t)
        events.append(TpmEvent(12, measure.EV_IPL, hashlib.sha256(text).digest(), text))
    return events


@boot_test(needs=STUB, cases=CASES)
def measured_boot(bed, case: Case):
    """PCR 11 and PCR 12 equal the host's replay; the event log holds exactly the replayed events with
    their descriptions; the StubPcr variables name the PCRs whose stage was measured in full."""
    image = case.image(bed)
    with Swtpm(bed.path("tpm")) as tpm:
        b = boot_case(bed, image, case, tpm.qemu_args()).expect_success()
        host_pcr11, host_pcr12 = tpm.pcr_read(11), tpm.pcr_read(12)
    r = b.report
    expect_probe_ran(r)
    expect_no_stub_messages(b.console)
    expect_command_line(r, case.cmdline)

    expect_equal(r["probe.tpm.present"], "1", "TPM present")
    pcr11 = measure.pcr11(image, case.profile)
    pcr12 = measure.pcr12(case.measured, case.profile)
    expect_equal(r["probe.tpm.pcr11"], pcr11.hex(), "PCR 11 read in the guest")
    expect_equal(r["probe.tpm.pcr12"], pcr12.hex(), "PCR 12 read in the guest")
    # Nothing after the probe touched them: the host reads the same.
    expect_equal(host_pcr11.hex(), pcr11.hex(), "PCR 11 read by the host")
    expect_equal(host_pcr12.hex(), pcr12.hex(), "PCR 12 read by the host")

    expected11 = [TpmEvent(11, measure.EV_IPL, hashlib.sha256(data).digest(), utf16z(name))
                  for name, data in measure.pcr11_events(image, case.profile)]
    expect_equal(_describe(tpm_events(r, 11)), _describe(expected11), "PCR 11 event log")
    expect_equal(tpm_events(r, 11), expected11, "PCR 11 event log (full)")
    expected12 = expected_pcr12_events(case)
    expect_equal(_describe(tpm_events(r, 12)), _describe(expected12), "PCR 12 event log")
    expect_equal(tpm_events(r, 12), expected12, "PCR 12 event log (full)")
    for pcr in (9, 10, 13):
        expect_equal(_describe(tpm_events(r, pcr)), [], f"PCR {pcr} event log")

    v = loader_variables(r)
    expect_equal(v.get("StubPcrKernelImage") and v["StubPcrKernelImage"].text, "11", "StubPcrKernelImage")
    params = v.get("StubPcrKernelParameters")
    expect_equal(params and params.text, "12" if expected12 else None, "StubPcrKernelParameters")
    for name in STUB_PCR_VARIABLES[2:]:
        expect_equal(name in v, False, f"{name} present")
    expect_equal(v["StubFeatures"].value, STUB_FEATURES, "StubFeatures")
    expect_equal(v["StubProfile"].text, str(case.profile), "StubProfile")
    for name, var in v.items():
        expect_equal(var.attributes, 0x6, f"attributes of {name}")


UNMEASURED_CASES = {name: CASES[name] for name in ("options", "embedded-smbios", "profile-1-options")}


@boot_test(needs=STUB, cases=UNMEASURED_CASES)
def unmeasured_boot(bed, case: Case):
    """Without a TPM the same boots go through quietly: the command line is the same, the stub prints
    nothing, and no StubPcr variable claims a measurement."""
    b = boot_case(bed, case.image(bed), case).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_no_stub_messages(b.console)
    expect_command_line(r, case.cmdline)
    if r.status("probe.tpm.locate") != EFI_NOT_FOUND:
        expect_equal(r["probe.tpm.present"], "0", "TPM present")
    v = loader_variables(r)
    for name in STUB_PCR_VARIABLES:
        expect_equal(name in v, False, f"{name} present")
    expect_equal(v["StubFeatures"].value, STUB_FEATURES, "StubFeatures")
    expect_equal(v["StubProfile"].text, str(case.profile), "StubProfile")
