# zstd's decompressor for the kernel image, compiled from Debian's source package of libzstd, which
# scripts/setup fetches with apt-get source into a directory outside the build tree. Nothing of zstd
# is committed. The image builds it freestanding (kernel-image/early-boot); the host tests of the
# unpacker build the same sources with the same options for the host.

set(VB_ZSTD_SOURCE_DIR "$ENV{VB_ZSTD_DIR}" CACHE PATH "libzstd source tree (scripts/setup fetches it)")
if(NOT VB_ZSTD_SOURCE_DIR)
  set(VB_ZSTD_SOURCE_DIR /var/cache/vantrel-boot/zstd CACHE PATH "libzstd source tree (scripts/setup fetches it)" FORCE)
endif()
if(NOT EXISTS ${VB_ZSTD_SOURCE_DIR}/lib/decompress/zstd_decompress.c)
  message(FATAL_ERROR "zstd sources not found in ${VB_ZSTD_SOURCE_DIR}: run scripts/setup (as root), "
                      "or point VB_ZSTD_SOURCE_DIR at an unpacked libzstd 1.5.4 source package")
endif()

set(ZSTD_LIB_DIR ${VB_ZSTD_SOURCE_DIR}/lib)
set(ZSTD_DECOMPRESS_SOURCES
  ${ZSTD_LIB_DIR}/common/entropy_common.c
  ${ZSTD_LIB_DIR}/common/error_private.c
  ${ZSTD_LIB_DIR}/common/fse_decompress.c
  ${ZSTD_LIB_DIR}/common/xxhash.c
  ${ZSTD_LIB_DIR}/common/zstd_common.c
  ${ZSTD_LIB_DIR}/decompress/huf_decompress.c
  ${ZSTD_LIB_DIR}/decompress/zstd_ddict.c
  ${ZSTD_LIB_DIR}/decompress/zstd_decompress.c
  ${ZSTD_LIB_DIR}/decompress/zstd_decompress_block.c
)
# No legacy formats, no tracing hooks, no run-time BMI2 dispatch and no assembly decoder: the
# options under which sizeof(ZSTD_DCtx) is the 95,960 bytes the early heap is sized for
# (kernel-image/early-boot/unpack/zstd/dctx-size-check.c stops the build otherwise). The public API keeps
# the translation unit's visibility, so nothing of zstd is exported from a host binary either.
set(ZSTD_BUILD_DEFINES
  ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DYNAMIC_BMI2=0 ZSTD_DISABLE_ASM DEBUGLEVEL=0
  ZSTDLIB_VISIBILITY= ZSTDERRORLIB_VISIBILITY=)
set(ZSTD_BUILD_INCLUDES ${ZSTD_LIB_DIR} ${ZSTD_LIB_DIR}/common)

# add_zstd_host_library(<name> [<compile option>...]): the decompressor as a host static library.
function(add_zstd_host_library name)
  add_library(${name} STATIC ${ZSTD_DECOMPRESS_SOURCES}
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../kernel-image/early-boot/unpack/zstd/dctx-size-check.c)
  target_compile_definitions(${name} PRIVATE ${ZSTD_BUILD_DEFINES})
  target_include_directories(${name} PRIVATE ${ZSTD_BUILD_INCLUDES})
  target_compile_options(${name} PRIVATE -O2 -w -fvisibility=hidden ${ARGN})
  set_target_properties(${name} PROPERTIES C_STANDARD 11)
endfunction()
