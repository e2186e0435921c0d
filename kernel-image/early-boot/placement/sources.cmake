# Placement of the kernel: the randomness source.
list(APPEND early_common_sources
  ${early_dir}/placement/kaslr-random.cpp
)
list(APPEND early_common_sources
  ${early_dir}/placement/placeholder-randomize.cpp
)
