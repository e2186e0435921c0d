# The x86 instruction decoder of the #VC handler. Its attribute tables are generated at build time
# from the opcode description in tools/insn-tables/ (the generator is a Python script, so the
# tables always follow the description and nothing generated is committed).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(insn_tables_dir ${repo_dir}/tools/insn-tables)
set(insn_tables_cpp ${CMAKE_CURRENT_BINARY_DIR}/decoder/insn-attr-tables.cpp)
add_custom_command(
  OUTPUT ${insn_tables_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/decoder
  COMMAND ${Python3_EXECUTABLE} ${insn_tables_dir}/gen-insn-tables.py ${insn_tables_dir}/x86-opcodes.txt
          ${insn_tables_cpp}
  DEPENDS ${insn_tables_dir}/gen-insn-tables.py ${insn_tables_dir}/x86-opcodes.txt
  COMMENT "Generating the instruction decoder's attribute tables"
  VERBATIM)

list(APPEND early_common_sources
  ${early_dir}/decoder/insn-decode.cpp
  ${early_dir}/decoder/insn-lookup.cpp
  ${insn_tables_cpp}
)
