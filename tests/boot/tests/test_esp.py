"""What the stub gathers from the EFI System Partition under real firmware: the cpio archives it
packs of the files beside the image and in \\loader\\credentials, the addons in \\loader\\addons and
beside the image, and the random seed in \\loader\\random-seed. The host rebuilds the joined initrd
byte for byte and replays PCR 12 and PCR 13 from the same files."""

import dataclasses
import hashlib
import os
import re
import uuid
from typing import Optional

from harness import cpio, esp, gpt, measure, secureboot
from harness.bed import boot_test, utf16z
from harness.qemu import OVMF_X64_SECURE
from harness.tpm import Swtpm
from tests.checks import (TpmEvent, expect_command_line, expect_equal, expect_in, expect_initrd,
                          expect_no_stub_messages, expect_probe_ran, loader_variables, stub_messages, tpm_events)

STUB = ("probe", "launcher", "stub", "assemble", "addon-base")

EMBEDDED = "console=ttyS0 esp.test=1"
OS_RELEASE = 'NAME="Vantrel Test"\nID=vantrel-test\nVERSION_ID=1\n'
UNAME = "6.1.0-vantrel-test"

CREDENTIALS = (".extra/credentials", 0o500, 0o400)
GLOBAL_CREDENTIALS = (".extra/global_credentials", 0o500, 0o400)
SYSEXT = (".extra/sysext", 0o555, 0o444)
CONFEXT = (".extra/confext", 0o555, 0o444)


def _random(n: int) -> bytes:
    return os.urandom(n)


# ---------------------------------------------------------------------------------------------------
# The initrd the stub joins from the ESP


@dataclasses.dataclass
class Layout:
    """One ESP's worth of drop-ins and what the stub must make of them."""
    files: dict                      # ESP path below the side directory ("{side}/...") or absolute
    credentials: dict                # name -> bytes, as they must land in each archive
    global_credentials: dict
    sysext: dict
    confext: dict
    addon_cmdline: str               # the addons' command lines, joined, as measured
    ucode_addons: list               # (file name, blob) in initrd order (the last loaded first)
    initrd_addons: list              # (file name, blob) in initrd order
    members: list                    # (mode, name) the probe must list, in order


def full_layout(bed, side: str) -> Layout:
    """Two credentials beside the image whose names sort differently by code unit than without
    case (upper case first), one global credential, two system extensions, a configuration
    extension, and entries every archive must pass over; addons in \\loader\\addons (a command
    line, an initrd, microcode) and one beside the image (a command line and microcode)."""
    zeta, alpha, global_cred = _random(37), _random(64), _random(50)
    base_raw, tools_raw, confext = _random(1500), _random(301), _random(700)
    global_ucode, local_ucode, addon_initrd = _random(777), _random(515), _random(1001)
    files = {
        f"{side}/Zeta-Token.cred": zeta,
        f"{side}/alpha-key.CRED": alpha,
        f"{side}/.hidden.cred": b"a dotfile is never packed",
        f"{side}/nested.cred/inner.cred": b"a directory is never packed, nor walked into",
        f"{side}/notes.txt": b"no suffix of any archive",
        f"{side}/base.raw": base_raw,
        f"{side}/Tools.RAW": tools_raw,
        f"{side}/etc.confext.raw": confext,
        f"{side}/local.addon.efi": bed.assemble_addon([(".cmdline", "local.addon=1"), (".ucode", local_ucode)]),
        "loader/credentials/global.cred": global_cred,
        "loader/credentials/global.txt": b"not a credential",
        "loader/addons/a-cmdline.addon.efi": bed.assemble_addon([(".cmdline", "  global.addon=1\n")]),
        "loader/addons/b-initrd.addon.efi": bed.assemble_addon([(".initrd", addon_initrd)]),
        "loader/addons/c-ucode.addon.efi": bed.assemble_addon([(".ucode", global_ucode)]),
    }
    members = [
        (0o40555, ".extra"), (0o40500, ".extra/credentials"),
        (0o100400, ".extra/credentials/Zeta-Token.cred"), (0o100400, ".extra/credentials/alpha-key.CRED"),
        (0o40555, ".extra"), (0o40500, ".extra/global_credentials"),
        (0o100400, ".extra/global_credentials/global.cred"),
        (0o40555, ".extra"), (0o40555, ".extra/sysext"),
        (0o100444, ".extra/sysext/Tools.RAW"), (0o100444, ".extra/sysext/base.raw"),
        (0o40555, ".extra"), (0o40555, ".extra/confext"), (0o100444, ".extra/confext/etc.confext.raw"),
        (0o40555, ".extra"), (0o100444, ".extra/os-release"),
    ]
    return Layout(
        files=files,
        credentials={"Zeta-Token.cred": zeta, "alpha-key.CRED": alpha},
        global_credentials={"global.cred": global_cred},
        sysext={"base.raw": base_raw, "Tools.RAW": tools_raw},
        confext={"etc.confext.raw": confext},
        addon_cmdline="global.addon=1 local.addon=1",
        # Global addons load first; the last microcode addon loaded goes first.
        ucode_addons=[("local.addon.efi", local_ucode), ("c-ucode.addon.efi", global_ucode)],
        initrd_addons=[("b-initrd.addon.efi", addon_initrd)],
        members=members)


def passed_over_layout(bed, side: str) -> Layout:
    """Only entries that no archive takes and addons that must be passed over: no archive is made
    at all (not even an empty one), nothing is measured, and the usable addon still counts."""
    files = {
        f"{side}/.hidden.cred": b"dotfile",
        f"{side}/nested.cred/inner.cred": b"in a directory",
        f"{side}/notes.txt": b"no suffix",
        "loader/credentials/readme": b"no suffix",
        # Another release's addon, an image that is no addon, and an addon with nothing to give.
        "loader/addons/a-other-release.addon.efi":
            bed.assemble_addon([(".cmdline", "other.release=1"), (".uname", "5.0.0-other")]),
        "loader/addons/b-this-release.addon.efi":
            bed.assemble_addon([(".cmdline", "this.release=1"), (".uname", UNAME)]),
        "loader/addons/c-not-an-addon.addon.efi": bed.assemble([(".tavik", bed.build.probe),
                                                                  (".cmdline", "from.a.uki=1")]),
        "loader/addons/d-nothing.addon.efi": bed.assemble_addon([(".uname", UNAME)]),
        "loader/addons/notes.addon.efi.txt": b"not an addon by its name",
    }
    return Layout(files=files, credentials={}, global_credentials={}, sysext={}, confext={},
                  addon_cmdline="this.release=1", ucode_addons=[], initrd_addons=[],
                  members=[(0o40555, ".extra"), (0o100444, ".extra/os-release")])


PASSED_OVER_MESSAGES = (
    ".uname mismatch between a-other-release.addon.efi and UKI, ignoring",
    "c-not-an-addon.addon.efi is a UKI, not an addon, ignoring.",
    "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in d-nothing.addon.efi, ignoring",
)


@dataclasses.dataclass(frozen=True)
class GatherCase:
    layout: object           # (bed, side directory) -> Layout
    launched: bool           # started by the launcher as \launch\image.efi, else the firmware's BOOTX64.EFI
    options: Optional[str]   # what the launcher passes
    gpt: bool                # the ESP as a GPT partition, else a bare FAT image
    messages: tuple = ()     # stub messages that must appear (and no others)


GATHER_CASES = {
    # Booted by the firmware from a GPT disk: the side directory is \EFI\BOOT\BOOTX64.EFI.extra.d.
    "firmware-gpt": GatherCase(full_layout, launched=False, options=None, gpt=True),
    # Started from \launch\image.efi with options of its own, which come before the addons'.
    "launched": GatherCase(full_layout, launched=True, options="quiet launched=1", gpt=False),
    "passed-over": GatherCase(passed_over_layout, launched=False, options=None, gpt=True,
                              messages=PASSED_OVER_MESSAGES),
}


def _archive(kind, files: dict) -> bytes:
    prefix, dir_mode, file_mode = kind
    return cpio.archive(prefix, files, dir_mode, file_mode)


def _ipl(description: str, data: bytes) -> TpmEvent:
    return TpmEvent(12, measure.EV_IPL, hashlib.sha256(data).digest(), utf16z(description))


def _describe(events) -> list[str]:
    def data(d: bytes) -> str:
        try:
            return repr(d.decode("utf-16-le")) if len(d) % 2 == 0 else d.hex()
        except UnicodeDecodeError:
            return d.hex()
    return [f"pcr{e.pcr} type {e.type:#x} sha256 {e.sha256.hex()[:16]}... data {data(e.data)}" for e in events]


def _replay_digests(events) -> bytes:
    pcr = measure.ZERO_PCR
    for e in events:
        pcr = hashlib.sha256(pcr + e.sha256).digest()
    return pcr


def probe_members(r) -> list[tuple[int, int, str]]:
    count = r["probe.cpio.count"]
    expect_equal(count.isdigit(), True, f"probe's cpio walk ({count!r})")
    out = []
    for line in r.values("probe.cpio"):
        mode, size, name = line.split(" ", 2)
        out.append((int(mode, 8), int(size), name))
    expect_equal(len(out), int(count), "cpio members listed")
    return out


@boot_test(needs=STUB, cases=GATHER_CASES)
def gathered_initrd(bed, case: GatherCase):
    """The joined initrd holds the microcode addons, the image's .ucode and .initrd, the archives of
    the drop-ins in their fixed order, .osrel's archive and the initrd addons, byte for byte as the
    host rebuilds it; the addons' command lines follow the image's; every archive and addon blob is
    measured into PCR 12 (system extensions into PCR 13) with its description."""
    side = "launch/image.efi.extra.d" if case.launched else "EFI/BOOT/BOOTX64.EFI.extra.d"
    layout = case.layout(bed, side)
    ucode, initrd = _random(513), _random(2001)
    image = bed.assemble([(".tavik", bed.build.probe), (".cmdline", EMBEDDED), (".osrel", OS_RELEASE),
                          (".uname", UNAME), (".ucode", ucode), (".initrd", initrd)])
    files = dict(layout.files)
    if case.launched:
        files.update({"EFI/BOOT/BOOTX64.EFI": bed.build.launcher, "launch/image.efi": image})
        if case.options is not None:
            files["launch/options.bin"] = utf16z(case.options)
    else:
        files["EFI/BOOT/BOOTX64.EFI"] = image
    disk = bed.gpt_esp(files, uuid.uuid4()) if case.gpt else bed.esp(files)

    with Swtpm(bed.path("tpm")) as tpm:
        b = bed.boot(esp_image=disk, tpm_args=tpm.qemu_args()).expect_success()
        host_pcr13 = tpm.pcr_read(13)
    r = b.report
    expect_probe_ran(r)

    messages = stub_messages(b.console)
    for m in case.messages:
        if not any(m in found for found in messages):
            raise AssertionError(f"stub message {m!r} missing; printed: {messages}")
    expect_equal(len(messages), len(case.messages), f"stub messages ({messages})")

    # The command line: the image's (or the passed options), then the addons' in load order.
    base = case.options if case.options is not None else EMBEDDED
    expect_command_line(r, " ".join(t for t in (base, layout.addon_cmdline) if t))

    archives = [_archive(CREDENTIALS, layout.credentials), _archive(GLOBAL_CREDENTIALS, layout.global_credentials),
                _archive(SYSEXT, layout.sysext), _archive(CONFEXT, layout.confext)]
    pieces = ([blob for _, blob in layout.ucode_addons] + [ucode, initrd] + [a for a in archives if a]
              + [cpio.embedded_archive("os-release", OS_RELEASE.encode())]
              + [blob for _, blob in layout.initrd_addons])
    expected = cpio.joined(*pieces)

    # The member list first, so that a mismatch shows which entry went wrong.
    def listing(members):
        return [f"{m[0]:o} {' '.join(map(str, m[1:]))}" for m in members]
    expect_equal(listing((m, n) for m, _, n in probe_members(r)), listing(layout.members), "cpio members")
    expect_equal(listing(probe_members(r)), listing(cpio.members(expected)), "cpio members with sizes")
    expect_equal(int(r["probe.cpio.archives"]), sum(1 for a in archives if a) + 1, "archives (trailers)")
    expect_initrd(r, expected)

    # PCR 12: the passed options, the addons' command line, the three archives of PCR 12 in call
    # order, then microcode and initrd addons as tagged events named by their files. PCR 13: the
    # system extensions.
    expected12 = []
    if case.options is not None:
        expected12.append(_ipl(case.options, utf16z(case.options)))
    if layout.addon_cmdline:
        expected12.append(_ipl(layout.addon_cmdline, utf16z(layout.addon_cmdline)))
    for (description, data) in (("Credentials initrd", archives[0]), ("Global credentials initrd", archives[1]),
                                ("Configuration extension initrd", archives[3])):
        if data:
            expected12.append(_ipl(description, data))
    for event_id, addons in ((measure.UCODE_ADDON_EVENT_ID, layout.ucode_addons),
                             (measure.INITRD_ADDON_EVENT_ID, layout.initrd_addons)):
        for name, blob in addons:
            expected12.append(TpmEvent(12, measure.EV_EVENT_TAG, hashlib.sha256(blob).digest(),
                                       measure.tagged_event_data(event_id, name)))
    expected13 = ([TpmEvent(13, measure.EV_IPL, hashlib.sha256(archives[2]).digest(),
                            utf16z("System extension initrd"))] if archives[2] else [])
    expect_equal(_describe(tpm_events(r, 12)), _describe(expected12), "PCR 12 event log")
    expect_equal(tpm_events(r, 12), expected12, "PCR 12 event log (full)")
    expect_equal(_describe(tpm_events(r, 13)), _describe(expected13), "PCR 13 event log")
    expect_equal(tpm_events(r, 13), expected13, "PCR 13 event log (full)")
    expect_equal(r["probe.tpm.pcr12"], _replay_digests(expected12).hex(), "PCR 12 read in the guest")
    expect_equal(host_pcr13.hex(), _replay_digests(expected13).hex(), "PCR 13 read by the host")

    v = loader_variables(r)
    for name, measured, value in (("StubPcrKernelParameters", expected12, "12"),
                                  ("StubPcrInitRDSysExts", layout.sysext, "13"),
                                  ("StubPcrInitRDConfExts", layout.confext, "12")):
        expect_equal(v[name].text if name in v else None, value if measured else None, name)


# ---------------------------------------------------------------------------------------------------
# Addons under Secure Boot


def _signed(bed, path, name=None):
    return secureboot.sign(path, bed.path(f"{name or path.stem}.signed.efi"), bed.dir)


@boot_test(needs=STUB)
def addons_under_secure_boot(bed):
    """The firmware verifies every addon: an unsigned one is refused, named on the console and left
    out (its command line and initrd both), and the signed one after it is still used, beside the
    image as well as in \\loader\\addons. The signed image keeps its own command line, the addon's
    follows it."""
    side = "EFI/BOOT/BOOTX64.EFI.extra.d"
    signed_initrd, unsigned_initrd = _random(999), _random(998)
    image = _signed(bed, bed.assemble([(".tavik", bed.build.probe), (".cmdline", EMBEDDED)]))
    files = {
        "EFI/BOOT/BOOTX64.EFI": image,
        # Addons load in name order: each refused one comes first.
        "loader/addons/a-unsigned.addon.efi": bed.assemble_addon([(".cmdline", "unsigned.addon=1")]),
        "loader/addons/b-signed.addon.efi":
            _signed(bed, bed.assemble_addon([(".cmdline", "signed.addon=1")], "signed-cmdline")),
        f"{side}/a-unsigned-initrd.addon.efi": bed.assemble_addon([(".initrd", unsigned_initrd)]),
        f"{side}/b-signed-initrd.addon.efi":
            _signed(bed, bed.assemble_addon([(".initrd", signed_initrd)], "signed-initrd")),
    }
    b = bed.boot(esp_files=files, firmware=OVMF_X64_SECURE).expect_success()
    r = b.report
    expect_probe_ran(r)
    expect_equal(r["probe.secure_boot"], "1", "SecureBoot as the probe reads it")
    expect_command_line(r, EMBEDDED + " signed.addon=1")
    # The signed initrd addon is the only piece: handed over as it is.
    expect_initrd(r, signed_initrd)

    refused = [m for m in stub_messages(b.console) if "ignoring" in m]
    expect_equal(len(refused), 2, f"refusal messages ({stub_messages(b.console)})")
    for name, path in (("a-unsigned.addon.efi", r"\loader\addons\a-unsigned.addon.efi"),
                       ("a-unsigned-initrd.addon.efi",
                        "\\" + side.replace("/", "\\") + r"\a-unsigned-initrd.addon.efi")):
        pattern = re.compile(rf"Failed to read '{re.escape(name)}' from '{re.escape(path)}', ignoring: "
                             r"(Access denied|Security violation)", re.IGNORECASE)
        if not any(pattern.search(m) for m in refused):
            raise AssertionError(f"no refusal naming {path}: {refused}")
    expect_equal(len(stub_messages(b.console)), 2, f"stub messages ({stub_messages(b.console)})")


# ---------------------------------------------------------------------------------------------------
# The random seed

SEED_PATH = "loader/random-seed"
SEED_SIZE = 32


def seed_image(bed):
    return bed.assemble([(".tavik", bed.build.probe), (".cmdline", EMBEDDED)])


def read_seed(disk, gpt_disk: bool = True) -> Optional[bytes]:
    try:
        return esp.read_esp_file(disk, SEED_PATH, gpt.PARTITION_OFFSET if gpt_disk else 0)
    except FileNotFoundError:
        return None


def seed_table(r) -> Optional[bytes]:
    """The seed of the random-seed table the probe found, None without one."""
    if r["probe.random_seed_table"] == "absent":
        return None
    expect_equal(r["probe.random_seed_table"], "present", "random-seed table")
    size = int(r["probe.random_seed_table.size"])
    seed = bytes.fromhex(r["probe.random_seed_table.seed"])
    expect_equal(len(seed), min(size, 64), "random-seed bytes reported")
    expect_equal(size, SEED_SIZE, "random-seed table size")
    return seed


def expect_refreshed(before: bytes, after: bytes, table: Optional[bytes]) -> None:
    """A new seed in the file's first 32 bytes, zeros after them, the length kept; a table of 32
    other bytes."""
    expect_equal(len(after), len(before), "seed file length")
    if after[:SEED_SIZE] == before[:SEED_SIZE]:
        raise AssertionError(f"the seed file's first {SEED_SIZE} bytes were not rewritten")
    expect_equal(after[SEED_SIZE:], bytes(len(after) - SEED_SIZE), "seed file after its first 32 bytes")
    if after[:SEED_SIZE] == bytes(SEED_SIZE):
        raise AssertionError("the new file seed is all zeros")
    if table is None:
        raise AssertionError("no random-seed table after a refresh")
    if table == bytes(SEED_SIZE):
        raise AssertionError("the random-seed table holds zeros")
    if table == after[:SEED_SIZE] or table == before[:SEED_SIZE]:
        raise AssertionError("the table's seed is the file's")


@boot_test(needs=STUB)
def random_seed_refreshed_at_every_boot(bed):
    """Booted from a GPT disk with an RNG, the stub rewrites \\loader\\random-seed at every boot and
    hands the kernel a 32-byte table that is neither the old seed nor the new one."""
    before = _random(512)
    disk = bed.gpt_esp({"EFI/BOOT/BOOTX64.EFI": seed_image(bed), SEED_PATH: before}, uuid.uuid4())
    tables = []
    for _ in range(2):
        b = bed.boot(esp_image=disk, rng=True).expect_success()
        expect_probe_ran(b.report)
        expect_no_stub_messages(b.console)
        after = read_seed(disk)
        table = seed_table(b.report)
        expect_refreshed(before, after, table)
        tables.append(table)
        before = after
    if tables[0] == tables[1]:
        raise AssertionError("two boots handed the kernel the same seed")


# A token of 42 bytes (UTF-16 with its NUL): enough to stand in for the RNG.
TOKEN = "LoaderSystemToken=" + "t" * 20 + "\n"
# LoaderFeatures must be 8 bytes: three UTF-16 units and the NUL. Its first byte, '@' (0x40), is
# bit 6: a boot manager that refreshed the seed itself.
SEED_DONE_BY_BOOT_MANAGER = "LoaderFeatures=@AB\n"


@dataclasses.dataclass(frozen=True)
class SeedCase:
    size: Optional[int]                 # the seed file's length, None: no file
    refreshed: bool
    rng: bool = True
    gpt: bool = True
    loader_variables: Optional[str] = None  # set by the launcher before it starts the image
    message: Optional[str] = None


SEED_CASES = {
    "smallest-file": SeedCase(32, refreshed=True),
    "largest-file": SeedCase(32768, refreshed=True),
    "file-too-short": SeedCase(31, refreshed=False, message="Random seed file is too short."),
    "file-too-large": SeedCase(32769, refreshed=False, message="Random seed file is too large."),
    # Without a file nothing is created, and no table is made either.
    "no-file": SeedCase(None, refreshed=False),
    # Neither an RNG nor a token: nothing to derive a seed from, so nothing is written.
    "no-entropy": SeedCase(512, refreshed=False, rng=False),
    # A system token a boot manager set stands in for the RNG.
    "system-token-alone": SeedCase(512, refreshed=True, rng=False, loader_variables=TOKEN),
    "boot-manager-did-it": SeedCase(512, refreshed=False, loader_variables=SEED_DONE_BY_BOOT_MANAGER),
    # A bare FAT volume is no partition of a GPT disk: no ESP is found.
    "no-gpt": SeedCase(512, refreshed=False, gpt=False),
}


@boot_test(needs=STUB, cases=SEED_CASES)
def random_seed(bed, case: SeedCase):
    """When the seed file is rewritten and a table installed, and when both are left alone."""
    files = {}
    before = None
    if case.size is not None:
        before = _random(case.size)
        files[SEED_PATH] = before
    image = seed_image(bed)
    if case.loader_variables is not None:
        files.update({"EFI/BOOT/BOOTX64.EFI": bed.build.launcher, "launch/image.efi": image,
                      "launch/loader-variables": case.loader_variables})
    else:
        files["EFI/BOOT/BOOTX64.EFI"] = image
    disk = bed.gpt_esp(files, uuid.uuid4()) if case.gpt else bed.esp(files)
    b = bed.boot(esp_image=disk, rng=case.rng).expect_success()
    r = b.report
    expect_probe_ran(r)
    if case.loader_variables is not None:
        expect_equal(r.status("launcher.loader_variables"), 0, "loader variables set")

    after = read_seed(disk, case.gpt)
    table = seed_table(r)
    if case.refreshed:
        expect_no_stub_messages(b.console)
        expect_refreshed(before, after, table)
        return
    expect_equal(after, before, "seed file")
    expect_equal(table, None, "random-seed table")
    if case.message:
        expect_in(case.message, b.console, "stub messages")
        expect_equal(len(stub_messages(b.console)), 1, f"stub messages ({stub_messages(b.console)})")
    else:
        expect_no_stub_messages(b.console)
