# Memory acceptance: the unaccepted-memory table through efi_info, acceptance by platform. The
# bitmap itself, shared_unaccepted_table and accept_memory_range are the EFI entry stub's
# (efi-entry/unaccepted/).
list(APPEND early_common_sources
  ${early_dir}/accept/accept.cpp
)
