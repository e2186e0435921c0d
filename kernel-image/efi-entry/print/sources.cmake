# Leveled console messages (the formatter is built with the early-boot environment).
list(APPEND efi_common_sources
  ${efi_dir}/print/print.cpp
)
