# Placement of the kernel on the boot-loader road: the randomness source, the option parse, the walk
# of the firmware's memory map into the slot table, and the random physical and virtual choices.
list(APPEND early_common_sources
  ${early_dir}/placement/kaslr-random.cpp
  ${early_dir}/placement/memory-walk.cpp
  ${early_dir}/placement/placement-options.cpp
  ${early_dir}/placement/randomize.cpp
  ${early_dir}/placement/slot-table.cpp
)
# The build identification text is a build value of the image; host builds have their own.
list(APPEND early_image_sources
  ${early_dir}/placement/version-banner-image.cpp
)
