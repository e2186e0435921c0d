# The boot IDT and its 64-bit exception entries.
list(APPEND early_common_sources
  ${early_dir}/exceptions/boot-idt.cpp
)
list(APPEND early_asm_sources
  ${early_dir}/exceptions/entry-stubs.S
)
list(APPEND early_host_sources
  ${early_dir}/host/exception-stubs-host.cpp
)
