# Early consoles: serial and VGA text output, the port-I/O table, warnings and fatal errors.
list(APPEND early_common_sources
  ${early_dir}/console/console-setup.cpp
  ${early_dir}/console/console.cpp
  ${early_dir}/console/fatal.cpp
  ${early_dir}/console/port-io.cpp
  ${early_dir}/console/serial.cpp
  ${early_dir}/console/vga.cpp
)
