"""Host side of the QEMU boot tests: ESP images, unified-image assembly, QEMU with OVMF under a
timeout, and the key=value reports the fixtures write on debugcon. Python standard library only."""
