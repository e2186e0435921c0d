# Firmware facts that the loader left in the boot-parameters page: the EFI configuration tables.
list(APPEND early_common_sources
  ${early_dir}/firmware/efi-tables.cpp
)
