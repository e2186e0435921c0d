# Paging: the 4/5-level set-up while boot services run and the switch before the kernel's entry.
list(APPEND efi_common_sources
  ${efi_dir}/paging/five-level.cpp
)
