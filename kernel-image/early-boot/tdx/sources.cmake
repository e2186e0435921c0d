# TDX guests: detection, TDCALL and TDVMCALL, port I/O, page acceptance.
list(APPEND early_common_sources
  ${early_dir}/tdx/placeholder.cpp
)
