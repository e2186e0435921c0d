# Paging levels: the 4/5-level switch and its trampoline, the encryption-bit checks.
list(APPEND early_common_sources
  ${early_dir}/paging/paging-level-state.cpp
  ${early_dir}/paging/placeholder-paging-levels.cpp
)
list(APPEND early_asm_sources
  ${early_dir}/paging/placeholder-cbit-32.S
)
