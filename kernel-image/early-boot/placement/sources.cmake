# Placement of the kernel: the randomness source.
list(APPEND early_common_sources
  ${early_dir}/placement/kaslr-random.cpp
)
list(APPEND early_common_sources
  ${early_dir}/placement/placeholder-randomize.cpp
)
# The build identification text is a build value of the image; host builds have their own.
list(APPEND early_image_sources
  ${early_dir}/placement/version-banner-image.cpp
)
