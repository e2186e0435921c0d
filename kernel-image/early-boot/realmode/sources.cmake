# The 16-bit real-mode setup inside ".setup". Its C++ is built twice: for the host, over the seams
# of host/setup-host.cpp, and for 16-bit real mode in a link of its own (setup.ld), which
# CMakeLists.txt turns into the blob that the image carries from 0x26C. The 16-bit link also takes
# the early-boot code the setup shares: the serial console set-up, the port table, the
# command-line lookups and the string routines.
set(realmode_sources
  ${early_dir}/realmode/cpu-check.cpp
  ${early_dir}/realmode/edd.cpp
  ${early_dir}/realmode/memory-detect.cpp
  ${early_dir}/realmode/protected-mode.cpp
  ${early_dir}/realmode/setup-cmdline.cpp
  ${early_dir}/realmode/setup-console.cpp
  ${early_dir}/realmode/setup-main.cpp
  ${early_dir}/realmode/video.cpp
  ${early_dir}/realmode/video-bios.cpp
  ${early_dir}/realmode/video-menu.cpp
  ${early_dir}/realmode/video-vesa.cpp
  ${early_dir}/realmode/video-vga.cpp
)
set(realmode_16bit_sources
  ${realmode_sources}
  ${early_dir}/realmode/setup-image.cpp
  ${early_dir}/console/console-setup.cpp
  ${early_dir}/console/port-io.cpp
  ${early_dir}/console/serial.cpp
  ${early_dir}/shared-boot-params.cpp
  ${early_dir}/text/char-class.cpp
  ${early_dir}/text/cmdline-lookup.cpp
  ${early_dir}/text/number-parse.cpp
  ${early_dir}/text/string-routines.cpp
)
set(realmode_16bit_asm_sources ${early_dir}/realmode/setup-entry.S)
set(realmode_linker_script ${early_dir}/realmode/setup.ld)
list(APPEND early_host_sources ${realmode_sources} ${early_dir}/host/setup-host.cpp)
