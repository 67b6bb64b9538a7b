# What a sanitizer tree's programs export: the sanitizer runtime's own symbols (its interceptors,
# which the libraries must reach) and nothing of ours. A linker exports a program's definition of
# every symbol a shared library also names, and a library then binds to it: the weak template
# instances of the standard library (shared_ptr's reference counts among them) would run the
# program's instrumented copies on the library's objects, which the checks do not hold for.
#
# pavrin_keep_program_symbols_local(SANITIZE_FLAGS...): every program of the tree links with a
# version script that keeps the runtime's symbol lists (those the compiler's driver hands the
# linker as dynamic lists) global and the rest local.
function(pavrin_keep_program_symbols_local)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${ARGN} "-###" -x c++ /dev/null
    OUTPUT_VARIABLE driver ERROR_VARIABLE driver RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${ARGN} -\#\#\# failed:\n${driver}")
  endif()
  string(REGEX MATCHALL "--dynamic-list=[^\" ]+" lists "${driver}")
  set(global "")
  foreach(list IN LISTS lists)
    string(REPLACE "--dynamic-list=" "" list "${list}")
    file(READ "${list}" entries)
    # A dynamic list is one brace block of "name;" lines: its lines go into ours.
    string(REGEX REPLACE "}[ \t\n]*;" "" entries "${entries}")
    string(REPLACE "{" "" entries "${entries}")
    string(APPEND global "${entries}")
  endforeach()
  set(script ${PROJECT_BINARY_DIR}/program_exports.map)
  set(text "{\n")
  if(NOT global MATCHES "^[ \n;]*$")
    string(APPEND text "  global:\n${global}\n")
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${script} CONTENT "${text}" @ONLY)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--version-script=${script}>")
endfunction()
