# The page tests: node's test runner drives Debian's Chromium (playwright-core) against the
# interface files with a scripted bridge. Included from ui/CMakeLists.txt.
find_program(PAVRIN_NODE node REQUIRED)
add_test(NAME page_tests COMMAND ${PAVRIN_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/)
set_tests_properties(page_tests PROPERTIES
  LABELS page
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  TIMEOUT 300)
