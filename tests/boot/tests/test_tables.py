"""What the kernel image's EFI entry stub hands the kernel from the firmware, as the test kernel
finds it through the system table: the random-seed table (on the unified image's road, with the
stub's own 32-byte table folded in), the Secure Boot state, the copy of the TPM event log, which the
host replays against the PCRs it reads from the software TPM after the boot, and the
unaccepted-memory table of a firmware that hands over unaccepted memory."""

import hashlib
import os
import uuid

from harness import e820, measure, secureboot
from harness.bed import boot_test, utf16z
from harness.qemu import OVMF_X64_SECURE
from harness.tpm import Swtpm
from tests.checks import expect_equal, expect_in, expect_initrd_data
from tests.test_kimage import LAUNCHED, UNIFIED, expect_e820_matches_efi_map, expect_kernel_ran

SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
UNACCEPTED_TABLE_GUID = "d5d1de3c-105c-44f9-9ea9-bcef98120031"
EFI_UNACCEPTED_MEMORY = 15
EV_NO_ACTION = 0x3
EV_EVENT_TAG = 0x6
REPLAYED_PCRS = range(16)


def table_guids(r) -> list:
    """The GUIDs of the configuration tables the kernel finds, in table order."""
    return [r[f"efi_table.{i}"].split(",")[0] for i in range(int(r["efi_tables"]))]


@boot_test(needs=UNIFIED, timeout=180)
def random_seed(bed):
    """Through the unified image with an RNG: the stub's own 32-byte table is folded in behind the
    32 RNG bytes of the kernel image's table, which is new at every boot."""
    image = bed.assemble([(".tavik", bed.build.kimage), (".cmdline", "console=ttyS0")])
    disk = bed.gpt_esp({"EFI/BOOT/BOOTX64.EFI": image, "loader/random-seed": os.urandom(64)}, uuid.uuid4())
    hashes = []
    for _ in range(2):
        r = bed.boot(esp_image=disk, rng=True).expect_success().report
        expect_kernel_ran(r)
        expect_equal(table_guids(r).count(SEED_TABLE_GUID), 1, "random-seed tables")
        expect_equal(int(r["random_seed_size"]), 32 + 32, "random-seed table size")
        hashes.append(r["random_seed_sha256"])
    if hashes[0] == hashes[1]:
        raise AssertionError("two boots handed the kernel the same random seed")


@boot_test(needs=UNIFIED + ("launcher",))
def secure_boot_enabled(bed):
    """Under Secure Boot with the snakeoil keys (the unified image signed, the kernel image let
    through by it) the kernel's secure_boot says enabled."""
    image = secureboot.sign(bed.assemble([(".tavik", bed.build.kimage), (".cmdline", "console=ttyS0")]),
                            bed.path("signed.efi"), bed.dir)
    b = bed.boot_direct(image, firmware=OVMF_X64_SECURE).expect_success()
    expect_kernel_ran(b.report)
    expect_equal(b.report["secure_boot"], "3", "secure_boot")
    expect_in("EFI stub: UEFI Secure Boot is enabled.", b.console, "serial console")


def log_events(r) -> list:
    """(pcr, type, sha256) of every event the kernel finds: the copied log, then the final-events
    table's events that the copy does not hold."""
    events = []
    for key in ("tpm_event", "tpm_final_event"):
        for i in range(10_000):
            v = r.get(f"{key}.{i}")
            if v is None:
                break
            pcr, kind, digest = v.split(",")
            events.append((int(pcr), int(kind, 16), digest))
    return events


def replay_log(events) -> dict:
    pcrs = {}
    for pcr, kind, digest in events:
        if kind == EV_NO_ACTION:
            continue
        old = pcrs.get(pcr, measure.ZERO_PCR)
        pcrs[pcr] = hashlib.sha256(old + bytes.fromhex(digest)).digest()
    return pcrs


@boot_test(needs=LAUNCHED, timeout=180)
def event_log(bed):
    """With a TPM, and a loader that read the event log before starting the kernel image: the log
    the kernel finds, with the final-events table's later events, replays to the PCRs the TPM
    holds after the boot. The copy holds the stub's own PCR 9 events (the load options, then the
    initrd); because the log had been read before, the final-events table holds them too, and the
    copy's count of final-event bytes keeps them from being counted twice."""
    options = utf16z("console=ttyS0 kimage.event_log=1")
    initrd = os.urandom(12_345)
    files = {"launch/rival-initrd": initrd, "launch/event-log": b""}
    with Swtpm(bed.path("tpm")) as tpm:
        b = bed.boot_launched(bed.build.kimage, options, files, tpm_args=tpm.qemu_args(), timeout=90)
        b.expect_success()
        pcrs = {i: tpm.pcr_read(i) for i in REPLAYED_PCRS}
    r = b.report
    expect_equal(r.status("launcher.event_log"), 0, "GetEventLog before the start")
    expect_kernel_ran(r)
    expect_initrd_data(r, initrd)
    expect_equal(r["tpm_log_version"], "2", "TPM log version")
    events = log_events(r)
    copied = events[:int(r["tpm_events"])]
    pcr9 = [(kind, digest) for pcr, kind, digest in copied if pcr == 9]
    expect_equal(pcr9, [(EV_EVENT_TAG, hashlib.sha256(options).hexdigest()),
                        (EV_EVENT_TAG, hashlib.sha256(initrd).hexdigest())], "PCR 9 events in the copy")
    if int(r["tpm_log_final_preboot"]) == 0:
        raise AssertionError("the final-events table held none of the stub's events")
    replayed = replay_log(events)
    for i in REPLAYED_PCRS:
        expect_equal(replayed.get(i, measure.ZERO_PCR).hex(), pcrs[i].hex(), f"PCR {i} replayed from the log")


@boot_test(needs=LAUNCHED)
def unaccepted_memory(bed):
    """A firmware that hands over 8 MiB of unaccepted memory at a 2 MiB boundary and has the SEV
    memory-acceptance protocol (the launcher stands in for it; the protocol's member fails): the stub
    calls the protocol with itself, prints its failure and boots on; it builds and installs the
    unaccepted-memory table over the range, marks its four units (whole units: nothing to accept at
    once, which this TCG guest could not) and reports the range to the kernel as RAM. Acceptance
    itself runs on the host tests' fake TDX module."""
    files = {"launch/unaccepted-memory": "8", "launch/sev-acceptance": "1"}
    b = bed.boot_launched(bed.build.kimage, utf16z("console=ttyS0"), files).expect_success()
    r = b.report
    expect_equal(r.status("launcher.unaccepted_memory"), 0, "unaccepted-memory installer")
    expect_equal(r.status("launcher.sev_acceptance"), 0, "SEV memory-acceptance installer")
    expect_equal(r.values("launcher.sev_acceptance.call"), ["this"], "calls of the protocol")
    expect_in("EFI stub: ERROR: Memory acceptance protocol failed", b.console, "serial console")
    expect_kernel_ran(r)

    start = int(r["launcher.unaccepted_memory.start"], 16)
    unaccepted = [d for d in e820.efi_map(r) if d.type == EFI_UNACCEPTED_MEMORY]
    expect_equal([(d.start, d.pages * e820.PAGE) for d in unaccepted], [(start, 8 * 0x100000)],
                 "unaccepted memory in the kernel's EFI map")
    rows = expect_e820_matches_efi_map(r)
    holder = [row for row in rows if row.addr <= start < row.addr + row.size]
    expect_equal([row.type for row in holder], [e820.E820_RAM], "e820 type of the unaccepted range")

    expect_equal(table_guids(r).count(UNACCEPTED_TABLE_GUID), 1, "unaccepted-memory tables")
    expect_equal(r["unaccepted_version"], "1", "table version")
    expect_equal(r["unaccepted_unit_size"], "0x200000", "unit size")
    expect_equal(int(r["unaccepted_phys_base"], 16), start, "phys_base")
    expect_equal(r["unaccepted_size"], "8", "bitmap bytes: one whole word")
    expect_equal(r["unaccepted_bits"], "0-3", "units still to accept")
