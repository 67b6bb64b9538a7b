find_package(GTest REQUIRED)
include(GoogleTest)

# pavrin_add_test(NAME SOURCES ... LIBS ... [LABELS label])
# One label: "unit" (the default) or "integration" run again in the sanitizer build;
# "page" and "e2e" (browser and real-window tests) run once.
function(pavrin_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
