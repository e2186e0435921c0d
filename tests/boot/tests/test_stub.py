"""The stub's main road: a unified image whose .tavik is the probe, booted by the firmware or
started by the launcher with exact LoadOptions."""

import os

from harness import cpio
from harness.bed import boot_test, utf16z
from tests.checks import (EFI_ABORTED, EFI_ALREADY_STARTED, EFI_LOAD_ERROR, EFI_NOT_FOUND, EFI_SUCCESS,
                          expect_command_line, expect_equal, expect_in, expect_initrd, expect_probe_ran)

STUB = ("probe", "launcher", "stub", "assemble")

OS_RELEASE = 'NAME="Vantrel Test"\nID=vantrel-test\nVERSION_ID=1\nPRETTY_NAME="Vantrel boot test"\n'


def expect_console(b, *messages: str) -> None:
    for m in messages:
        expect_in(m, b.console, "stub messages on the serial console")


@boot_test(needs=STUB)
def main_road(bed):
    """Booted by the firmware, the stub starts its .tavik with the embedded command line and serves
    its .initrd through LoadFile2."""
    cmdline = "console=ttyS0 probe.test=1 root=/dev/vda2"
    initrd = os.urandom(12_345)
    image = bed.assemble([(".tavik", bed.build.probe), (".cmdline", cmdline), (".initrd", initrd),
                          (".osrel", OS_RELEASE)])
    r = bed.boot_direct(image).expect_success().report
    expect_probe_ran(r)
    expect_command_line(r, cmdline)
    # The .initrd, then .osrel as a one-file archive under .extra.
    expect_initrd(r, cpio.joined(initrd, cpio.embedded_archive("os-release", OS_RELEASE.encode())))


# Base sections, then two profiles; each profile carries its own .cmdline and .initrd, which
# replace the base ones when it is selected. Profile numbers count from 0.
PROFILE_INITRDS = {name: os.urandom(4096 + i) for i, name in enumerate(("base", "zero", "one"))}
# The selected profile's own .profile section, which the kernel also gets, as an archive.
PROFILE_TEXTS = {"zero": b"ID=one\n", "one": b"ID=two\n"}

# LoadOptions (None: none) -> the command line and the initrd the probe must see.
PROFILE_CASES = {
    "no-options": (None, "profile-zero", "zero"),
    "at1": (utf16z("@1"), "profile-one", "one"),
    "at1-extra": (utf16z("@1 extra"), "extra", "one"),
    "at0-extra": (utf16z("@0 extra words"), "extra words", "zero"),
}


def profile_image(bed):
    return bed.assemble([
        (".tavik", bed.build.probe), (".cmdline", "base"), (".initrd", PROFILE_INITRDS["base"]),
        (".profile", "ID=one\n"), (".cmdline", "profile-zero"), (".initrd", PROFILE_INITRDS["zero"]),
        (".profile", "ID=two\n"), (".cmdline", "profile-one"), (".initrd", PROFILE_INITRDS["one"]),
    ])


@boot_test(needs=STUB, cases=PROFILE_CASES)
def profile_selection(bed, case):
    """"@N" at the start of the options picks profile N's sections; the rest of the options, when
    there is any, is the command line, else the profile's .cmdline."""
    options, cmdline, initrd = case
    r = bed.boot_launched(profile_image(bed), options).expect_success().report
    expect_probe_ran(r)
    expect_command_line(r, cmdline)
    expect_initrd(r, cpio.joined(PROFILE_INITRDS[initrd], cpio.embedded_archive("profile", PROFILE_TEXTS[initrd])))


def _abort_image(bed):
    return bed.assemble([(".tavik", bed.build.probe), (".cmdline", "probe.return=8000000000000015"),
                         (".initrd", os.urandom(1000))])


def _no_tavik_image(bed):
    return bed.assemble([(".cmdline", "console=ttyS0"), (".osrel", OS_RELEASE)])


def _bad_pe_image(bed):
    junk = bytearray(os.urandom(8192))
    junk[0:2] = b"XX"  # never "MZ"
    return bed.assemble([(".tavik", bytes(junk)), (".cmdline", "console=ttyS0")])


def _probe_with_initrd(bed):
    return bed.assemble([(".tavik", bed.build.probe), (".cmdline", "console=ttyS0"),
                         (".initrd", os.urandom(1000))])


# Each case: how to build the image, the launcher's options and extra ESP files, the messages the
# stub must print, the status the launcher must get back, whether the probe ran, and who serves an
# initrd once the stub has returned ("none" or "rival").
ERROR_CASES = {
    "kernel-aborts": (_abort_image, None, {}, ["Error starting kernel image: Aborted"],
                      EFI_ABORTED, True, "none"),
    "no-tavik": (_no_tavik_image, None, {}, ["Image lacks .tavik section."], EFI_NOT_FOUND, False, "none"),
    "tavik-not-pe": (_bad_pe_image, None, {}, ["Bad kernel image: "], EFI_LOAD_ERROR, False, "none"),
    "no-such-profile": (profile_image, utf16z("@5"), {}, ["Unable to locate embedded per-profile PE sections"],
                        EFI_NOT_FOUND, False, "none"),
    # Another loader already serves an initrd: the stub must not start the kernel with either.
    "rival-initrd": (_probe_with_initrd, None, {"launch/rival-initrd": b"rival initrd"},
                     ["Error registering initrd"], EFI_ALREADY_STARTED, False, "rival"),
}


@boot_test(needs=STUB, cases=ERROR_CASES)
def start_failure(bed, case):
    """Failures on the way to the kernel image are reported on the console and their status goes
    back to whoever started the stub, with no initrd protocol of the stub's left behind."""
    make_image, options, files, messages, status, probe_ran, initrd_after = case
    b = bed.boot_launched(make_image(bed), options, files).expect_success()
    r = b.report
    expect_console(b, *messages)
    expect_equal("probe.start" in r, probe_ran, "probe started")
    if probe_ran:
        expect_probe_ran(r)
    expect_equal(r.status("launcher.start_image"), status, "status back at the launcher")
    # Counted, not only looked up: a leaked provider can hide from LocateDevicePath once the stub's
    # memory (which holds its device path) is freed.
    expect_equal(r["launcher.load_file2_handles_after"], r["launcher.load_file2_handles"],
                 "LoadFile2 handles after the stub returned")
    if initrd_after == "none":
        expect_equal(r.status("launcher.initrd_after"), EFI_NOT_FOUND, "initrd protocol after return")
    else:
        expect_equal(r.status("launcher.initrd_after"), EFI_SUCCESS, "initrd protocol after return")
        expect_equal(r["launcher.initrd_after.handle"], initrd_after, "initrd provider after return")
