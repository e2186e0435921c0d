# Mixed mode: the 32-bit entries' switch to long mode and the firmware-call thunk (assembly), the
# 32-bit layouts of the firmware structures (efi32-layout.h, header only). Host builds replace the
# thunk by a recording stand-in and assemble the descriptor-table arithmetic alone.
list(APPEND efi_asm_sources ${efi_dir}/mixed/mixed-entry.S)
list(APPEND efi_host_sources
  ${efi_dir}/host/mixed-host.cpp
  ${efi_dir}/host/mixed-gdt-host.S
)
