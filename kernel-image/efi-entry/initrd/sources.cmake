# The initial RAM filesystem: LoadFile2 or "initrd=" files, and its PCR 9 measurement.
list(APPEND efi_common_sources
  ${efi_dir}/initrd/initrd.cpp
  ${efi_dir}/initrd/measure.cpp
  ${efi_dir}/initrd/option-files.cpp
)
