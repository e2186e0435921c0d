# TDX guests: detection, TDCALL and TDVMCALL, port I/O, page acceptance. The TDCALL primitives are
# assembly in both builds: the host build's call the fake TDX module in place of the instruction.
list(APPEND early_common_sources
  ${early_dir}/tdx/guest.cpp
  ${early_dir}/tdx/hypercall.cpp
  ${early_dir}/tdx/page-accept.cpp
)
list(APPEND early_asm_sources
  ${early_dir}/tdx/tdcall.S
)
list(APPEND early_host_sources
  ${early_dir}/tdx/tdcall.S
  ${early_dir}/host/tdx-module-host.S
  ${early_dir}/host/tdx-host.cpp
)
