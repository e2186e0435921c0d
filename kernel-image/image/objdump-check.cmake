# Runs objdump -p on the kernel image and requires the PE32+ header that firmware and the
# unified-image stub read: EFI application, x86-64, its four sections and no base relocations.
execute_process(COMMAND ${OBJDUMP} -p -h ${IMAGE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "objdump -p refused ${IMAGE} (${rc}):\n${err}")
endif()
foreach(expected
    "file format pei-x86-64"
    "Magic[ \t]+020b[ \t]+\\(PE32\\+\\)"
    "MajorImageVersion[ \t]+3"
    "ImageBase[ \t]+0+\n"
    "SectionAlignment[ \t]+0+1000"
    "FileAlignment[ \t]+0+200"
    "SizeOfHeaders[ \t]+0+1000"
    "Subsystem[ \t]+0+a[ \t]+\\(EFI application\\)"
    "NumberOfRvaAndSizes[ \t]+0+6"
    "Entry 5 0+ 0+ Base Relocation Directory"
    " \\.setup[ \t]+00003000[ \t]+0+1000[ \t]+0+1000[ \t]+00001000"
    " \\.compat[ \t]+00001000[ \t]+0+4000[ \t]+0+4000[ \t]+00004000"
    " \\.text[ \t]+[0-9a-f]+[ \t]+0+5000[ \t]+0+5000[ \t]+00005000"
    " \\.data[ \t]+")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "objdump -p output lacks /${expected}/:\n${out}")
  endif()
endforeach()
