"""The boot tests. Importing this package registers every test with harness.bed.REGISTRY."""

from . import test_harness, test_stub  # noqa: F401
