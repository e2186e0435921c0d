# cmake -DOBJECT=<file> -DREADELF=<llvm-readelf> -P check-relocations.cmake
# Nothing relocates the kernel image at run time, so its code may hold only PC-relative references.
# Fails when the object holds a relocation against an absolute address or through a GOT slot.
execute_process(COMMAND ${READELF} --relocations ${OBJECT} OUTPUT_VARIABLE relocations RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the relocations of ${OBJECT}")
endif()
string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+" types "${relocations}")
list(REMOVE_DUPLICATES types)
list(REMOVE_ITEM types R_X86_64_PC32 R_X86_64_PLT32 R_X86_64_PC64)
if(types)
  message(FATAL_ERROR "${OBJECT} holds relocations that would need fixing up at run time: ${types}")
endif()
