# Freestanding targets that the host compiler cannot build: PE32+ EFI applications (the boot stub,
# the addon base, the boot-test fixtures) and, later, the kernel image's ELF link. Each source is
# compiled by a custom command with clang's own target flags, so one CMake tree holds host and
# firmware code side by side.

find_program(FW_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(FW_LLD NAMES ld.lld-14 ld.lld REQUIRED)
find_program(FW_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)

set(FW_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
set(FW_CXX_FLAGS -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -nostdlibinc -nostdinc++ -O2 -g0
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# EFI applications: the MinGW flavour makes the stack protector use __stack_chk_guard and
# __stack_chk_fail, the names the stub defines.
set(EFI_CXX_FLAGS --target=x86_64-w64-mingw32 -mno-red-zone -fshort-wchar -fstack-protector-strong
    -mno-stack-arg-probe -fno-builtin)
# 32-bit (IA-32) EFI applications, the boot tests' loader on 32-bit firmware: cdecl, no stack
# protector (nothing defines its guard there), and no 64-bit division in the sources, since the
# compiler's helpers for it are not linked.
set(EFI_IA32_CXX_FLAGS --target=i686-w64-mingw32 -fshort-wchar -mno-stack-arg-probe -fno-builtin)

# add_efi_application(<name> SOURCES <src>... [INCLUDES <dir>...] [DEFINES <def>...]
#                     [SUBSYSTEM efi_application] [LINK_FLAGS <flag>...] [IA32])
# Builds ${CMAKE_BINARY_DIR}/efi/<name>.efi and a target <name> that depends on it; with IA32 a
# PE32 application for 32-bit firmware instead of a PE32+ one. The image is
# stripped: no COFF symbol table trails the sections, so appended sections and signatures see a
# clean file. LINK_FLAGS go to
# ld.lld as given (the boot-test probe sets its PE image version with them).
function(add_efi_application name)
  cmake_parse_arguments(ARG "IA32" "SUBSYSTEM" "SOURCES;INCLUDES;DEFINES;LINK_FLAGS" ${ARGN})
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_application)
  endif()
  set(target_flags ${EFI_CXX_FLAGS})
  set(emulation i386pep)
  if(ARG_IA32)
    set(target_flags ${EFI_IA32_CXX_FLAGS})
    set(emulation i386pe)
  endif()
  set(objdir ${CMAKE_BINARY_DIR}/efi/${name}.objs)
  set(includes)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(defines)
  foreach(def ${ARG_DEFINES})
    list(APPEND defines -D${def})
  endforeach()
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "__" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${FW_CLANG} ${target_flags} ${FW_CXX_FLAGS} ${FW_WARNINGS} ${includes} ${defines}
              -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/efi/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${FW_LLD} -m ${emulation} --subsystem ${ARG_SUBSYSTEM} --entry efi_main -s ${ARG_LINK_FLAGS}
            -o ${out} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES EFI_FILE ${out})
endfunction()

# The kernel image's own code: position-independent ELF objects for x86-64 with no firmware ABI,
# linked at image offset 0 by a linker script and flattened with objcopy. Early-boot code must not
# touch vector registers or the red zone, and has no stack protector.
set(KIMAGE_CXX_FLAGS --target=x86_64-unknown-none-elf -fpie -fvisibility=hidden -mgeneral-regs-only
    -mno-red-zone -fno-stack-protector -fno-builtin)

# Assembly (.S, GNU syntax through clang's integrated assembler with the C preprocessor) for the same
# target. 16- and 32-bit code is written with .code16/.code32 inside the 64-bit objects.
set(KIMAGE_ASM_FLAGS --target=x86_64-unknown-none-elf -fpie)

# add_freestanding_elf(<name> SOURCES <src>... LINKER_SCRIPT <file> [INCLUDES <dir>...]
#                      [FLAGS <flag>...] [LINK_FLAGS <flag>...] [LINK_INPUTS <file>...]
#                      [DEPENDS <file-or-target>...])
# Builds ${CMAKE_BINARY_DIR}/kimage/<name>.elf and its flat copy <name>.bin. Sources are C++ or .S.
# FLAGS are extra compiler flags for both kinds; LINK_FLAGS go to ld.lld as given; LINK_INPUTS are
# extra objects (a payload blob wrapped by objcopy, say) linked after the sources' objects. The link
# is static and makes no dynamic section: nothing applies relocations to the image on any road.
function(add_freestanding_elf name)
  cmake_parse_arguments(ARG "" "LINKER_SCRIPT" "SOURCES;INCLUDES;FLAGS;LINK_FLAGS;LINK_INPUTS;DEPENDS" ${ARGN})
  set(objdir ${CMAKE_BINARY_DIR}/kimage/${name}.objs)
  set(includes)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "__" objname ${rel})
    set(obj ${objdir}/${objname}.o)
    if(abs MATCHES "\\.S$")
      set(compile_flags ${KIMAGE_ASM_FLAGS} ${FW_WARNINGS})
    else()
      set(compile_flags ${KIMAGE_CXX_FLAGS} ${FW_CXX_FLAGS} ${FW_WARNINGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${FW_CLANG} ${compile_flags} ${ARG_FLAGS} ${includes}
              -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "kimage compile ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE)
  set(elf ${CMAKE_BINARY_DIR}/kimage/${name}.elf)
  set(bin ${CMAKE_BINARY_DIR}/kimage/${name}.bin)
  add_custom_command(
    OUTPUT ${elf} ${bin}
    COMMAND ${FW_LLD} -T ${script} --static --no-pie --no-dynamic-linker --fatal-warnings ${ARG_LINK_FLAGS}
            -o ${elf} ${objects} ${ARG_LINK_INPUTS}
    COMMAND ${FW_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${objects} ${script} ${ARG_LINK_INPUTS} ${ARG_DEPENDS}
    COMMENT "kimage link ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf} ${bin})
  set_target_properties(${name} PROPERTIES ELF_FILE ${elf} BIN_FILE ${bin})
endfunction()
