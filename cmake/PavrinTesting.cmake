find_package(GTest REQUIRED)
include(GoogleTest)

# Each label's test programs and the programs they start are built by one target,
# tests_<label> ("tests_unlabeled" for tests without one), so a tree builds only what its
# test run needs (scripts/test). Tests join through the three helpers below alike:
# pavrin_add_test, pavrin_add_command_test and pavrin_discover_gtests (never CMake's add_test or
# gtest_discover_tests directly: no label's target would build their programs). A program a
# test names as $<TARGET_FILE:...> (in its command or its compile
# definitions) or the bundle in its command is a dependency of the test's labels; the
# stand-ins and the helper are dependencies of every label (pavrin_finish_test_labels).

function(_pavrin_label_target label)
  if(NOT TARGET tests_${label})
    add_custom_target(tests_${label})
    set_property(GLOBAL APPEND PROPERTY PAVRIN_TEST_LABELS ${label})
  endif()
endfunction()

# The targets named by $<TARGET_FILE:...> in TEXT, and pavrin_bundle when TEXT names the
# bundle's folder.
function(_pavrin_named_programs out text)
  set(found "")
  string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" refs "${text}")
  foreach(ref IN LISTS refs)
    string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" target "${ref}")
    list(APPEND found ${target})
  endforeach()
  if(PAVRIN_BUNDLE_DIR)
    string(FIND "${text}" "${PAVRIN_BUNDLE_DIR}" at)
    if(at GREATER -1)
      list(APPEND found pavrin_bundle)
    endif()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# pavrin_test_joins_labels(LABELS TARGET...): the labels' targets build these targets.
function(pavrin_test_joins_labels labels)
  if(NOT labels)
    set(labels unlabeled)
  endif()
  foreach(label IN LISTS labels)
    _pavrin_label_target(${label})
    foreach(target IN LISTS ARGN)
      if(TARGET ${target})
        get_target_property(imported ${target} IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(defs ${target} COMPILE_DEFINITIONS)
        if(defs)
          _pavrin_named_programs(started "${defs}")
          if(started)
            add_dependencies(tests_${label} ${started})
          endif()
        endif()
      endif()
      add_dependencies(tests_${label} ${target})
    endforeach()
  endforeach()
endfunction()

# Run at the end of the directory of a test added with pavrin_add_command_test, once its
# properties are set.
function(_pavrin_add_test_joins test)
  get_test_property(${test} LABELS labels)
  if(NOT labels OR labels STREQUAL "NOTFOUND")
    set(labels "")
  endif()
  if(ARGN)
    pavrin_test_joins_labels("${labels}" ${ARGN})
  else()
    pavrin_test_joins_labels("${labels}")
  endif()
endfunction()

# pavrin_add_command_test(NAME name COMMAND ...): CMake's add_test, and the programs the command
# names join the labels set on the test later (set_tests_properties ... LABELS).
function(pavrin_add_command_test)
  add_test(${ARGV})
  if(ARGV0 STREQUAL "NAME")
    set(test ${ARGV1})
    cmake_parse_arguments(A "" "" "COMMAND" ${ARGN})
    list(GET A_COMMAND 0 program)
    set(targets "")
    if(TARGET ${program})
      set(targets ${program})
    endif()
  else()
    set(test ${ARGV0})
    set(targets "")
  endif()
  _pavrin_named_programs(named "${ARGV}")
  list(APPEND targets ${named})
  # Deferred with its arguments as they are now: the labels come later (set_tests_properties).
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _pavrin_add_test_joins [[${test}]] ${targets})")
endfunction()

# pavrin_discover_gtests(target ...): CMake's gtest_discover_tests, run in a namespace of its own,
# and the program joins the labels of its PROPERTIES.
function(pavrin_discover_gtests target)
  # Each test runs in a network namespace of its own (tools/own_loopback.cpp): the ports it
  # picks on loopback are its own while other tests run beside it.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR $<TARGET_FILE:pavrin-own-loopback>)
    add_dependencies(${target} pavrin-own-loopback)
  endif()
  gtest_discover_tests(${ARGV})
  cmake_parse_arguments(G "" "" "PROPERTIES" ${ARGN})
  set(labels "")
  list(FIND G_PROPERTIES LABELS at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET G_PROPERTIES ${at} labels)
  endif()
  # Test sources are compiled one by one even in a unity build: each names its own tables and
  # fixtures (Case, ...) without a thought for its neighbours.
  set_target_properties(${target} PROPERTIES PAVRIN_TEST_PROGRAM ON UNITY_BUILD OFF)
  # At the end of the directory, once the program's compile definitions are set.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL pavrin_test_joins_labels [[${labels}]] ${target})")
endfunction()

# The test programs share one precompiled header of Google Test and Mock, which every one of
# them parses: about a quarter of a test object's compile under clang. Only those two, so that
# a test source missing an include of its own still fails to build. Clang only: GCC builds few
# test programs (the plain tree) and takes a header only when every option matches. Clang
# refuses a header built with other thread options, and some libraries' flags carry -pthread:
# the header and every program using it compile with it.
option(PAVRIN_TEST_PCH "Test programs share a precompiled header (clang)" ON)
if(PAVRIN_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_pch_main.cpp
    CONTENT "int main() { return 0; }\n")
  add_executable(pavrin_test_pch EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/test_pch_main.cpp)
  target_link_libraries(pavrin_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(pavrin_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  set_target_properties(pavrin_test_pch PROPERTIES UNITY_BUILD OFF)
  # Without its build time inside, the header can come from ccache.
  target_compile_options(pavrin_test_pch PRIVATE -pthread -Xclang -fno-pch-timestamp)
  # ccache caches a compile that uses the header only when told to trust it (a header made a
  # moment ago, its macros); only these targets are told so.
  set(_pavrin_pch_launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(_pavrin_pch_launcher env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(pavrin_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_pavrin_pch_launcher}")
  endif()
endif()

# pavrin_add_test(NAME SOURCES ... LIBS ... [LABELS label] [COST seconds])
# One label: "unit" (the default) or "integration" run again in the sanitizer build;
# "page" and "e2e" (browser and real-window tests) and "crash" (crash tables) run once.
# COST, for a program with tests of many seconds each: ctest starts the costliest first, so a
# long test does not begin last and hold the run up on its own (a fresh tree has no timings).
function(pavrin_add_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(cost "")
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(TARGET pavrin_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM pavrin_test_pch)
    if(_pavrin_pch_launcher)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${_pavrin_pch_launcher}")
    endif()
  endif()
  pavrin_discover_gtests(${name} PROPERTIES LABELS "${T_LABELS}" ${cost} DISCOVERY_TIMEOUT 60)
endfunction()

# Called once every room is added: the stand-ins and the helper, which tests start by their
# paths, join every label; the benchmarks get a target of their own ("benchmarks"), so a tree
# that builds no test programs still compiles them.
function(pavrin_finish_test_labels)
  set(programs "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/standin/CMakeLists.txt)
    pavrin_collect_executables(programs programs ${PROJECT_SOURCE_DIR}/standin)
  endif()
  if(TARGET pavrin-helper)
    list(APPEND programs pavrin-helper)
  endif()
  # The labels scripts/test builds exist even while no test carries them.
  foreach(label unit integration tunnel crash e2e page unlabeled)
    _pavrin_label_target(${label})
  endforeach()
  get_property(labels GLOBAL PROPERTY PAVRIN_TEST_LABELS)
  foreach(label IN LISTS labels)
    if(programs)
      add_dependencies(tests_${label} ${programs})
    endif()
  endforeach()
  pavrin_collect_executables(benchmarks benchmarks ${PROJECT_SOURCE_DIR})
  add_custom_target(benchmarks)
  if(benchmarks)
    add_dependencies(benchmarks ${benchmarks})
  endif()
endfunction()
