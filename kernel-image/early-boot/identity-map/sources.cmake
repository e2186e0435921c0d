# The identity mapping: the generic builder, the boot mapping and its pool, page flag changes, the
# page-fault and NMI handlers.
list(APPEND early_common_sources
  ${early_dir}/identity-map/boot-map.cpp
  ${early_dir}/identity-map/ident-map-builder.cpp
  ${early_dir}/identity-map/page-fault.cpp
  ${early_dir}/identity-map/page-flags.cpp
)
