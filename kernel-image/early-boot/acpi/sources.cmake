# ACPI: the RSDP search and the SRAT's immovable memory.
list(APPEND early_common_sources
  ${early_dir}/acpi/rsdp.cpp
  ${early_dir}/acpi/srat.cpp
)
