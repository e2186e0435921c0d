# Memory acceptance: the unaccepted-memory table through efi_info, acceptance by platform.
list(APPEND early_common_sources
  ${early_dir}/accept/placeholder.cpp
)
