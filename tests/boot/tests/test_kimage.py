"""The kernel boot image on real firmware: OVMF, the launcher, QEMU's -kernel road or the unified
image start kimage, whose EFI entry stub unpacks the test kernel and jumps to it; the test kernel
reports what it was handed (the page, the command line, the initrd, the e820 table and the EFI
memory map, where it runs and how it was relocated) and ends QEMU."""

import os
import struct

from harness import e820, measure
from harness.bed import boot_test, utf16z
from harness.tpm import Swtpm
from tests.checks import (KASLR_FLAG, KERNEL_ALIGN, LINK_ADDRESS, MEM_ENCRYPTION, expect_equal, expect_in,
                          expect_initrd_data, expect_kernel_entry, expect_kernel_slot)

KIMAGE = ("kimage",)
LAUNCHED = ("kimage", "launcher")
UNIFIED = ("kimage", "stub", "assemble")

PCR9_INITRD_TAG = 0x8F3B22EC
PCR9_LOAD_OPTIONS_TAG = 0x8F3B22ED


def expect_kernel_ran(r, type_of_loader: str = "0x21", paging_levels: int = 4, signature: str = "EL64") -> None:
    """The test kernel started, reported in full and was entered as the stub promises: EFI road
    signature ("EL32" on 32-bit firmware), interrupts off, the paging levels wanted (4 unless the
    processor offers LA57 and "no5lvl" is absent) with the kernel's code and its page mapped, every
    relocated word moved by one aligned delta."""
    expect_kernel_entry(r, type_of_loader, paging_levels)
    expect_equal(r["efi_loader_signature"], signature, "efi_info signature")
    expect_kernel_slot(r)


def expect_e820_matches_efi_map(r) -> list:
    """The e820 rows (page and extension) are the conversion of the EFI map at efi_memmap."""
    rows = e820.e820_rows(r)
    expected = e820.convert(e820.efi_map(r))
    expect_equal(len(rows), len(expected), "e820 rows")
    for i, (got, want) in enumerate(zip(rows, expected)):
        expect_equal(got, want, f"e820 row {i}")
    expect_equal(int(r["e820_entries"]), min(len(rows), e820.PAGE_ROWS), "e820_entries")
    return rows


@boot_test(needs=KIMAGE)
def direct(bed):
    """OVMF starts kimage as the removable-media boot file; the kernel gets its page, no initrd.
    Without Secure Boot its secure_boot says disabled; without an RNG or a RandomSeed variable
    there is no random-seed table."""
    b = bed.boot_direct(bed.build.kimage).expect_success()
    r = b.report
    expect_kernel_ran(r)
    expect_equal(r["root_flags"], "0x1", "root_flags")
    expect_equal(r["vid_mode"], "0xffff", "vid_mode")
    expect_equal(r["initrd_addr_max"], "0x7fffffff", "initrd_addr_max")
    expect_equal(r["initrd_size"], "0", "initrd size")
    expect_equal(r["alt_mem_k"], "0x8000", "alt_mem_k")
    expect_equal(r["secure_boot"], "2", "secure_boot")
    expect_equal("random_seed_size" in r, False, "random-seed table")


LAUNCH_CASES = {
    "plain": (utf16z("console=ttyS0 kimage.test=1 root=/dev/vda2"), "console=ttyS0 kimage.test=1 root=/dev/vda2"),
    # The command line ends at a line feed; UTF-16 beyond ASCII arrives as UTF-8.
    "line-feed": ("a=1 b=\u00e4\u20ac\nc=3".encode("utf-16-le") + b"\0\0", "a=1 b=\u00e4\u20ac"),
    "none": (None, None),
}


@boot_test(needs=LAUNCHED, cases=LAUNCH_CASES)
def launched(bed, case):
    """Started with exact LoadOptions, the kernel gets them as its 8-bit command line."""
    options, cmdline = case
    r = bed.boot_launched(bed.build.kimage, options).expect_success().report
    expect_kernel_ran(r)
    # Without options the command line is empty, not absent: the page always names one.
    expect_equal(kernel_text_bytes(r["cmdline"]), (cmdline or "").encode("utf-8"), "command line bytes")


def kernel_text_bytes(text: str) -> bytes:
    """The test kernel's text lines carry bytes outside printable ASCII, and the backslash, as \\xNN."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i) and i + 4 <= len(text):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


@boot_test(needs=LAUNCHED)
def option_files(bed):
    """Without a LoadFile2 provider the "initrd=" options of the load options name files on the
    image's own volume, joined in their order."""
    a, b = os.urandom(5000), os.urandom(7777)
    options = utf16z("console=ttyS0 initrd=\\initrd\\a.img initrd=/initrd/b.img")
    bt = bed.boot_launched(bed.build.kimage, options, {"initrd/a.img": a, "initrd/b.img": b}).expect_success()
    r = bt.report
    expect_kernel_ran(r)
    expect_initrd_data(r, a + b)
    expect_in("EFI stub: Loaded initrd from command line option", bt.console, "serial console")


@boot_test(needs=LAUNCHED)
def handover(bed):
    """A loader's start through the 64-bit EFI hand-over entry: the entry clears the image's
    zero-filled data and takes the loader's page as it is (its setup header copy, its loader type,
    its command line); the initrd comes from LoadFile2 only, never from "initrd=" words."""
    cmdline = "console=ttyS0 nokaslr initrd=\\ignored.img road=handover"
    initrd = os.urandom(30_000)
    files = {"launch/handover": cmdline, "launch/rival-initrd": initrd, "ignored.img": b"never read"}
    r = bed.boot_launched(bed.build.kimage, None, files).expect_success().report
    expect_kernel_ran(r, type_of_loader="0xff")
    expect_equal(kernel_text_bytes(r["cmdline"]), cmdline.encode(), "command line")
    expect_equal(r["version"], "0x20f", "setup header version the loader copied")
    expect_equal(int(r["loadflags"], 16) & KASLR_FLAG, 0, "loadflags bit 1")
    expect_initrd_data(r, initrd)


@boot_test(needs=KIMAGE)
def qemu_kernel(bed):
    """QEMU's -kernel road: the firmware starts kimage with the -append text (and its own
    " initrd=initrd") as LoadOptions and serves -initrd through LoadFile2."""
    initrd = os.urandom(100_001)
    path = bed.path("initrd.bin")
    path.write_bytes(initrd)
    b = bed.boot(kernel=bed.build.kimage, append="console=ttyS0 kimage.road=qemu", initrd=path).expect_success()
    r = b.report
    expect_kernel_ran(r)
    expect_equal(r["cmdline"], "console=ttyS0 kimage.road=qemu initrd=initrd", "command line")
    expect_initrd_data(r, initrd)
    expect_in("EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path", b.console, "serial console")


@boot_test(needs=UNIFIED)
def unified(bed):
    """The unified image carries kimage: the whole road from the firmware through ukimage to the test
    kernel, with the embedded command line and initrd."""
    cmdline = "console=ttyS0 kimage.road=unified root=/dev/vda2"
    initrd = os.urandom(54_321)
    image = bed.assemble([(".tavik", bed.build.kimage), (".cmdline", cmdline), (".initrd", initrd)])
    r = bed.boot_direct(image).expect_success().report
    expect_kernel_ran(r)
    expect_equal(r["cmdline"], cmdline, "command line")
    expect_initrd_data(r, initrd)


PLACEMENT_CASES = {"nokaslr": "console=ttyS0 nokaslr", "randomised": "console=ttyS0"}


@boot_test(needs=KIMAGE, cases=PLACEMENT_CASES, timeout=180)
def placement(bed, case):
    """nokaslr: the first 2 MiB slot at or above 16 MiB, the same on every boot, not moved virtually,
    loadflags bit 1 clear. Otherwise bit 1 is set and two boots land apart."""
    seen = []
    for _ in range(2):
        r = bed.boot(kernel=bed.build.kimage, append=case, rng=True).expect_success().report
        expect_kernel_ran(r)
        expect_equal(r["random_seed_size"], "32", "random-seed table of the RNG's bytes alone")
        flags = int(r["loadflags"], 16)
        seen.append((int(r["load_address"], 16), int(r["reloc_delta"], 16)))
        # The kernel's pages are loader code in the map it was handed.
        load = seen[-1][0]
        holder = [d for d in e820.efi_map(r) if d.start <= load < d.start + d.pages * e820.PAGE]
        expect_equal([d.type for d in holder], [1], "EFI memory type at the load address")
        if case.endswith("nokaslr"):
            expect_equal(flags & KASLR_FLAG, 0, "loadflags bit 1")
            expect_equal(seen[-1][1], 0, "relocation delta")
            # A free slot from 16 MiB up to the kernel would have been taken first: no free range
            # below it in the final map holds the kernel's buffer at a 2 MiB boundary.
            size = holder[0].start + holder[0].pages * e820.PAGE - load
            for d in e820.efi_map(r):
                if d.type != 7:
                    continue
                first = (max(d.start, LINK_ADDRESS) + KERNEL_ALIGN - 1) // KERNEL_ALIGN * KERNEL_ALIGN
                if first + size <= min(d.start + d.pages * e820.PAGE, load):
                    raise AssertionError(f"free slot {first:#x} below the nokaslr load address {load:#x}")
        else:
            expect_equal(flags & KASLR_FLAG, KASLR_FLAG, "loadflags bit 1")
    if case.endswith("nokaslr"):
        expect_equal(seen[0], seen[1], "placement of two boots")
    elif seen[0] == seen[1]:
        raise AssertionError(f"two randomised boots gave the same placement {seen[0]}")


MESSAGE_CASES = {
    # command line -> whether the stub's information messages show
    "default": ("console=ttyS0", True),
    "quiet": ("console=ttyS0 quiet", False),
    "quiet-then-debug": ("quiet efi=debug", True),
    "debug-then-quiet": ("efi=debug quiet", False),
}


@boot_test(needs=KIMAGE, cases=MESSAGE_CASES)
def messages(bed, case):
    """"quiet" leaves only errors on the serial console, "efi=debug" shows everything; the later of
    the two decides."""
    append, shown = case
    path = bed.path("initrd.bin")
    path.write_bytes(os.urandom(4096))
    b = bed.boot(kernel=bed.build.kimage, append=append, initrd=path).expect_success()
    expect_kernel_ran(b.report)
    line = "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path"
    expect_equal(line in b.console, shown, f"{line!r} on the serial console")


ENCRYPT_CASES = {"on": ("mem_encrypt=on", MEM_ENCRYPTION), "off": ("mem_encrypt=on mem_encrypt=off", 0),
                 "absent": ("console=ttyS0", 0)}


@boot_test(needs=KIMAGE, cases=ENCRYPT_CASES)
def mem_encrypt(bed, case):
    """"mem_encrypt=on" (the last word that says on or off decides) sets xloadflags bit 7."""
    append, bit = case
    r = bed.boot(kernel=bed.build.kimage, append=append).expect_success().report
    expect_kernel_ran(r)
    expect_equal(int(r["xloadflags"], 16) & MEM_ENCRYPTION, bit, "xloadflags bit 7")


@boot_test(needs=KIMAGE)
def e820_table(bed):
    """The e820 table is the EFI memory map the kernel finds at efi_memmap, converted and merged; the
    map is the one installed for the kernel."""
    r = bed.boot(kernel=bed.build.kimage, append="console=ttyS0").expect_success().report
    expect_kernel_ran(r)
    rows = expect_e820_matches_efi_map(r)
    if len(rows) > e820.PAGE_ROWS:
        raise AssertionError("an unfragmented map should fit the page")
    expect_equal(r["setup_data_count"], "0", "setup_data nodes")
    expect_equal(int(r["efi_memdesc_size"]) >= 40, True, "descriptor size")


@boot_test(needs=LAUNCHED)
def fragmented_e820(bed):
    """A map of more rows than the page holds: 128 rows there, the rest in one e820 extension node of
    setup_data, all of them the conversion of the EFI map."""
    b = bed.boot_launched(bed.build.kimage, utf16z("console=ttyS0"), {"launch/fragment-memory": "150"})
    r = b.expect_success().report
    expect_equal(r.status("launcher.fragment_memory"), 0, "fragmentation installer")
    expect_kernel_ran(r)
    rows = expect_e820_matches_efi_map(r)
    if len(rows) <= e820.PAGE_ROWS:
        raise AssertionError(f"only {len(rows)} e820 rows: the map was not fragmented enough")
    nodes = [r[f"setup_data.{i}"].split(",") for i in range(int(r["setup_data_count"]))]
    ext = [n for n in nodes if int(n[1], 16) == 1]
    expect_equal(len(ext), 1, "e820 extension nodes")
    expect_equal(int(ext[0][2]), 20 * (len(rows) - e820.PAGE_ROWS), "extension node length")


@boot_test(needs=LAUNCHED, timeout=180)
def pcr9(bed):
    """With a TPM, PCR 9 holds the two tagged events of the stub: the raw LoadOptions, then the
    initrd. The host replays them from the bytes it gave and compares with the TPM."""
    options = utf16z("console=ttyS0 kimage.measured=1")
    initrd = os.urandom(20_000)
    with Swtpm(bed.path("tpm")) as tpm:
        b = bed.boot_launched(bed.build.kimage, options, {"launch/rival-initrd": initrd},
                              tpm_args=tpm.qemu_args(), timeout=90).expect_success()
        pcr = tpm.pcr_read(9)
    r = b.report
    expect_kernel_ran(r)
    expect_initrd_data(r, initrd)
    expect_in("EFI stub: Measured initrd data into PCR 9", b.console, "serial console")
    expect_equal(pcr.hex(), measure.replay([options, initrd]).hex(), "PCR 9")


SEV_LEAF = 0x8000001F


@boot_test(needs=KIMAGE)
def amd_processor_not_a_guest(bed):
    """An AMD EPYC processor that announces the memory-encryption leaf 0x8000001F but no SEV in it
    (QEMU's EPYC models end their extended range at 0x8000001E, so xlevel raises it; TCG reports
    the leaf with EAX 0): the stub's SEV-SNP check and the SEV set-up after exit_boot take the road
    of a machine that is no guest, and the kernel boots with no confidential-computing blob."""
    b = bed.boot_direct(bed.build.kimage, extra_args=("-cpu", "EPYC-Milan,xlevel=0x80000021")).expect_success()
    r = b.report
    expect_kernel_ran(r)
    ext_max = int(r["cpuid_ext_max"], 16)
    if ext_max < SEV_LEAF:
        raise AssertionError(f"CPUID 0x80000000 reports {ext_max:#x}: the model has no SEV leaf to read")
    expect_equal(int(r["cpuid_sev_eax"], 16) & 0x2, 0, "SEV bit of CPUID 0x8000001F")
    expect_equal(r["cc_blob_address"], "0x0", "cc_blob_address")
