# Memory: the memory map, exit from boot services and e820, the random slot, kernel-text protection.
list(APPEND efi_common_sources
  ${efi_dir}/memory/memory-map.cpp
  ${efi_dir}/memory/protect-text.cpp
  ${efi_dir}/memory/random-alloc.cpp
)
