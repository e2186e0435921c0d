# String and command-line helpers.
list(APPEND early_common_sources
  ${early_dir}/text/char-class.cpp
  ${early_dir}/text/cmdline-lookup.cpp
  ${early_dir}/text/number-parse.cpp
  ${early_dir}/text/param-split.cpp
  ${early_dir}/text/string-routines.cpp
)
