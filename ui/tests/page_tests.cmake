# The page tests: node's test runner drives Debian's Chromium (playwright-core) against the
# interface files with a scripted bridge. Included from ui/CMakeLists.txt.
find_program(PAVRIN_NODE node REQUIRED)
# A few browsers at once (focus hand-offs in the page tests are timing sensitive on a loaded
# machine), counted as that many processors; started first, as the longest test of its tree,
# beside the others. Its limit grows with the load like the window tests' (two busy cores took
# it past 600 s).
math(EXPR page_tests_timeout "600 * ${PAVRIN_TEST_TIMEOUT_FACTOR}")
pavrin_add_command_test(NAME page_tests
  COMMAND ${PAVRIN_NODE} --test --test-concurrency=3 ${CMAKE_CURRENT_LIST_DIR}/)
set_tests_properties(page_tests PROPERTIES
  LABELS page
  PROCESSORS 3
  COST 1000
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  TIMEOUT ${page_tests_timeout})

# The page from the compiled-in interface files in the real window (WebKitWebDriver).
if(TARGET pavrin-shell-demo)
  find_program(PAVRIN_WEBKIT_WEBDRIVER WebKitWebDriver PATHS /usr/bin /usr/libexec/webkit2gtk-4.1)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  pavrin_add_command_test(NAME page_window_e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window_e2e.py
      --demo $<TARGET_FILE:pavrin-shell-demo> --driver ${PAVRIN_WEBKIT_WEBDRIVER})
  set_tests_properties(page_window_e2e PROPERTIES LABELS e2e TIMEOUT 240)
endif()

# The page in the real window under a real pointer and keyboard (xdotool) while events keep
# arriving. It presses keys and moves the pointer on the display: alone there.
if(TARGET pavrin-shell-demo)
  math(EXPR page_input_timeout "300 * ${PAVRIN_TEST_TIMEOUT_FACTOR}")
  pavrin_add_command_test(NAME page_window_input_e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window_input_e2e.py
      --demo $<TARGET_FILE:pavrin-shell-demo> --driver ${PAVRIN_WEBKIT_WEBDRIVER})
  set_tests_properties(page_window_input_e2e PROPERTIES LABELS e2e
    TIMEOUT ${page_input_timeout} COST 60
    ENVIRONMENT "PAVRIN_TEST_TREE_FACTOR=${PAVRIN_TEST_TREE_FACTOR}"
    RESOURCE_LOCK "display_keyboard;display_clipboard")
endif()
