# The stub's options and the load options turned into the command line.
list(APPEND efi_common_sources
  ${efi_dir}/options/load-options.cpp
  ${efi_dir}/options/options.cpp
)
