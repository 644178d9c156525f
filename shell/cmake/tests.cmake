# Every shell/tests/helpers/NAME.cpp is a small program of the test suite (a scriptable child,
# stand-ins for system programs; hub_env_topup also links the core); every shell/tests/*_test.cpp
# goes into one GoogleTest binary.
# Tests find the helpers through the compile definition VELMO_TEST_HELPER_DIR.

file(GLOB VELMO_TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/*.cpp)
set(VELMO_TEST_HELPER_TARGETS)
foreach(src ${VELMO_TEST_HELPERS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE velmo_warnings Threads::Threads)
  if(name STREQUAL "hub_env_topup")
    target_link_libraries(${name} PRIVATE velmo_core)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-helpers)
  list(APPEND VELMO_TEST_HELPER_TARGETS ${name})
endforeach()

# Tests that only make sense on one platform are named *_posix_test.cpp or *_win32_test.cpp.
file(GLOB VELMO_CORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
if(WIN32)
  list(FILTER VELMO_CORE_TESTS EXCLUDE REGEX "_posix_test\\.cpp$")
else()
  list(FILTER VELMO_CORE_TESTS EXCLUDE REGEX "_win32_test\\.cpp$")
endif()
if(VELMO_CORE_TESTS)
  add_executable(velmo_core_tests ${VELMO_CORE_TESTS})
  target_link_libraries(velmo_core_tests PRIVATE velmo_core velmo_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(velmo_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers)
  target_compile_definitions(velmo_core_tests PRIVATE
    VELMO_TEST_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}/test-helpers")
  if(VELMO_TEST_HELPER_TARGETS)
    add_dependencies(velmo_core_tests ${VELMO_TEST_HELPER_TARGETS})
  endif()
  gtest_discover_tests(velmo_core_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
