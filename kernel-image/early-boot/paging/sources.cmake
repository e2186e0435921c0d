# Paging levels: the 4/5-level switch and its trampoline, the encryption-bit checks.
list(APPEND early_common_sources
  ${early_dir}/paging/configure-levels.cpp
  ${early_dir}/paging/level-switch.cpp
  ${early_dir}/paging/paging-level-state.cpp
  # The trampoline blob is data to the C++ that copies it, in the image and on the host alike
  # (where its bytes are tested, never run).
  ${early_dir}/paging/trampoline.S
  ${early_dir}/paging/verify-cbit.cpp
)
list(APPEND early_asm_sources
  ${early_dir}/paging/cbit-32.S
)
list(APPEND early_host_sources
  ${early_dir}/host/paging-host.cpp
)
