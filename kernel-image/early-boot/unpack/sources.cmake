# Unpacking the kernel proper: the early heap, zstd, ELF placement and relocation. The payload's
# address is the image's own symbol in the image build and a test's buffer on the host.
list(APPEND early_common_sources
  ${early_dir}/unpack/early-heap.cpp
  ${early_dir}/unpack/kernel-placement.cpp
  ${early_dir}/unpack/relocation.cpp
  ${early_dir}/unpack/unpack.cpp
  ${early_dir}/unpack/zstd-error.cpp
)
list(APPEND early_image_sources
  ${early_dir}/unpack/payload-image.cpp
)
