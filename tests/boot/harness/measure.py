"""The host's replay of the stub's measurements: which bytes go into PCR 11 and PCR 12 and what the
SHA-256 banks of those PCRs must then hold."""

import hashlib
import struct
from pathlib import Path
from typing import Iterable, Optional

from . import pe

EV_EVENT_TAG = 0x00000006
EV_IPL = 0x0000000D

# The ids of the stub's tagged PCR 12 events.
PROFILE_EVENT_ID = 0x13AED6DB
UCODE_ADDON_EVENT_ID = 0xDAC08E1A
INITRD_ADDON_EVENT_ID = 0x49DFFE0F

# The sections the stub knows, in the order it measures them.
MEASURED_ORDER = (".tavik", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids")
NOT_MEASURED = (".pcrsig",)

ZERO_PCR = bytes(32)


def extend(pcr: bytes, data: bytes) -> bytes:
    """What the firmware's HashLogExtendEvent does to a SHA-256 PCR: pcr = sha256(pcr || sha256(data))."""
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def replay(events: Iterable[bytes], start: bytes = ZERO_PCR) -> bytes:
    pcr = start
    for data in events:
        pcr = extend(pcr, data)
    return pcr


def utf16z(text: str) -> bytes:
    return text.encode("utf-16-le") + b"\0\0"


def selected_sections(image: Path, profile: Optional[int] = 0) -> dict[str, bytes]:
    """The sections the stub works with: the base group (those before the first ".profile"), with
    the sections of the selected profile put in place of base ones of the same name. Each profile
    group starts at its ".profile" section. A first occurrence wins inside a group. An image
    without ".profile" sections has only the base group; profile None selects none."""
    groups: list[dict[str, bytes]] = [{}]
    for s in pe.sections(image):
        if s.name == ".profile":
            groups.append({})
        groups[-1].setdefault(s.name, s.data)
    chosen = dict(groups[0])
    if profile is not None and len(groups) > 1:
        if profile + 1 >= len(groups):
            raise ValueError(f"{image} has no profile {profile}")
        chosen.update(groups[profile + 1])
    return chosen


def pcr11_events(image: Path, profile: Optional[int] = 0) -> list[tuple[str, bytes]]:
    """(description, data) of every PCR 11 event, in order: each present known section's name with
    its NUL, then its content."""
    chosen = selected_sections(image, profile)
    events = []
    for name in MEASURED_ORDER:
        if name in NOT_MEASURED or name not in chosen:
            continue
        events.append((name, name.encode() + b"\0"))
        events.append((name, chosen[name]))
    return events


def pcr11(image: Path, profile: Optional[int] = 0) -> bytes:
    return replay(data for _, data in pcr11_events(image, profile))


def pcr12(texts: Iterable[str], profile: int = 0) -> bytes:
    """PCR 12 after the stub: a profile other than 0 as its decimal text, then each measured
    command-line text (passed options, the SMBIOS extra text), all as UTF-16 with the NUL."""
    events = [utf16z(str(profile))] if profile else []
    events += [utf16z(t) for t in texts]
    return replay(events)


def tagged_event_data(event_id: int, description: str) -> bytes:
    """The event data of a tagged event as the log holds it: the id, the description's size, then the
    description as UTF-16 with its NUL."""
    text = utf16z(description)
    return struct.pack("<II", event_id, len(text)) + text
