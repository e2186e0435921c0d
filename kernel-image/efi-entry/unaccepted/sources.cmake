# Unaccepted memory: the bitmap table (taken over or built before ExitBootServices), the marking of
# the final map's type-15 ranges, the acceptance the early-boot environment asks for, and the
# firmware's SEV memory-acceptance protocol.
list(APPEND efi_common_sources
  ${efi_dir}/unaccepted/bitmap.cpp
  ${efi_dir}/unaccepted/sev-acceptance.cpp
  ${efi_dir}/unaccepted/unaccepted-memory.cpp
)
