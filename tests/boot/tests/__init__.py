"""The boot tests. Importing this package registers every test with harness.bed.REGISTRY."""

# One import per test module: importing registers its tests.
from . import test_boot_protocol  # noqa: F401
from . import test_bios  # noqa: F401
from . import test_devicetree  # noqa: F401
from . import test_esp  # noqa: F401
from . import test_graphics  # noqa: F401
from . import test_harness  # noqa: F401
from . import test_kimage  # noqa: F401
from . import test_legacy  # noqa: F401
from . import test_measured  # noqa: F401
from . import test_mixed  # noqa: F401
from . import test_paging  # noqa: F401
from . import test_pci  # noqa: F401
from . import test_secureboot  # noqa: F401
from . import test_splash  # noqa: F401
from . import test_stub  # noqa: F401
from . import test_tables  # noqa: F401
from . import test_variables  # noqa: F401
