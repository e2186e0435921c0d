"""The fixtures' report: one "key=value" line per fact, in the order they were written."""


class Report:
    """Parsed debugcon text. Keys are unique except where a fixture repeats one on purpose (the
    probe's probe.config_table lines); value() insists on exactly one occurrence, values() returns
    all of them in order."""

    def __init__(self, text: str):
        self.text = text
        self.pairs: list[tuple[str, str]] = []
        self.stray: list[str] = []
        for line in text.split("\n"):
            if not line:
                continue
            key, sep, value = line.partition("=")
            if sep and key and " " not in key:
                self.pairs.append((key, value))
            else:
                self.stray.append(line)

    def values(self, key: str) -> list[str]:
        return [v for k, v in self.pairs if k == key]

    def value(self, key: str) -> str:
        found = self.values(key)
        if len(found) != 1:
            raise AssertionError(f"report key {key!r}: expected one line, found {len(found)}")
        return found[0]

    __getitem__ = value

    def get(self, key: str, default=None):
        found = self.values(key)
        return found[-1] if found else default

    def __contains__(self, key: str) -> bool:
        return any(k == key for k, _ in self.pairs)

    def status(self, key: str) -> int:
        """A status or pointer value ("0x" and 16 hex digits) as an integer."""
        v = self.value(key)
        if not v.startswith("0x") or len(v) != 18:
            raise AssertionError(f"report key {key!r}: {v!r} is not a 64-bit hex value")
        return int(v, 16)

    def keys(self) -> list[str]:
        return [k for k, _ in self.pairs]

    def as_dict(self) -> dict[str, str]:
        """Last value wins for repeated keys."""
        return dict(self.pairs)
