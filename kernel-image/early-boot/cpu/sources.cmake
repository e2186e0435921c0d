# Processor features.
list(APPEND early_common_sources
  ${early_dir}/cpu/cpu-features.cpp
)
