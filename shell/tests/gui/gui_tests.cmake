# Desktop tests: the shell under Xvfb with its own session bus, a stand-in hub server and, for the
# page-side rules, a test-only build of the same shell that embeds a small fixture page.

velmo_embed_page(${CMAKE_CURRENT_BINARY_DIR}/fixture_page_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui/fixture
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui/fixture/index.html
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui/fixture/fixture.js)
velmo_shell_executable(velmo-hub-fixture ${CMAKE_CURRENT_BINARY_DIR}/fixture_page_files.cpp)
set_target_properties(velmo-hub-fixture PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/gui-fixture)

set(VELMO_GUI_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui)
foreach(test_name shell_run page_rules exit_paths)
  add_test(NAME gui_${test_name}
    COMMAND ${VELMO_GUI_TEST_DIR}/run_under_xvfb.sh /usr/bin/python3 -u
            ${VELMO_GUI_TEST_DIR}/test_${test_name}.py
            $<TARGET_FILE:velmo-hub> $<TARGET_FILE:velmo-hub-fixture>
            ${VELMO_GUI_TEST_DIR}/stand_in_hub.py)
  set_tests_properties(gui_${test_name} PROPERTIES TIMEOUT 300 LABELS gui)
endforeach()
