"""The boot tests. Importing this package registers every test with harness.bed.REGISTRY."""

from . import test_esp, test_harness, test_kimage, test_legacy, test_measured, test_secureboot, test_splash, test_stub, test_tables, test_variables, test_devicetree  # noqa: F401
