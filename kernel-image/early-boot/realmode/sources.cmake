# The 16-bit real-mode setup inside ".setup".
list(APPEND early_asm_sources
  ${early_dir}/realmode/placeholder-realmode.S
)
