# Disassembles the TDCALL primitives of the linked kernel image and requires the instruction itself
# in each: host builds replace it by a call into the fake TDX module, so only this check sees the
# image's own bytes (66 0F 01 CC).
execute_process(COMMAND ${DISASSEMBLER} -d --disassemble-symbols=tdcall_basic,tdcall_full ${ELF}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "disassembling ${ELF} failed (${rc}):\n${err}")
endif()
string(REGEX MATCHALL "66 0f 01 cc" tdcalls "${out}")
list(LENGTH tdcalls count)
if(NOT count EQUAL 2 OR out MATCHES "[ \t]callq?[ \t]")
  message(FATAL_ERROR "tdcall_basic and tdcall_full should hold one TDCALL each and no call:\n${out}")
endif()
