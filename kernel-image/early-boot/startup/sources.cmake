# The boot-loader road's start-up: the 32- and 64-bit entries, self-relocation, the extraction entry.
list(APPEND early_common_sources
  ${early_dir}/startup/boot-params-cleanup.cpp
  ${early_dir}/startup/extraction.cpp
)
list(APPEND early_image_sources
  ${early_dir}/startup/image-footprint.cpp
)
list(APPEND early_host_sources
  ${early_dir}/host/image-footprint-host.cpp
)
list(APPEND early_asm_sources
  ${early_dir}/startup/startup.S
)
