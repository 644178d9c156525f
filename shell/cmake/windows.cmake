# The Windows side of the native half, cross-built with mingw-w64 (cmake/mingw-w64.cmake).
#
# The desktop executable needs a WebView2 host, whose SDK no registry we reach provides, so it is
# not built here. What is built: the core with the Win32 platform layer, the executable's
# resources (version information, manifest, icon) as an object library for that executable, and
# the tests with their Windows stand-ins, run under Wine.

target_include_directories(velmo_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win/src)

set(VELMO_WIN_ICON ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico CACHE FILEPATH
    "The application icon put into the executable")
if(NOT EXISTS ${VELMO_WIN_ICON})
  message(FATAL_ERROR "The application icon ${VELMO_WIN_ICON} is missing")
endif()
set(VELMO_WIN_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/win/velmo-hub.manifest)
configure_file(win/velmo-hub.rc.in ${CMAKE_CURRENT_BINARY_DIR}/velmo-hub.rc @ONLY)
add_library(velmo_win_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/velmo-hub.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/velmo-hub.rc PROPERTIES
  OBJECT_DEPENDS "${VELMO_WIN_ICON};${VELMO_WIN_MANIFEST}")

if(VELMO_BUILD_TESTS AND TARGET velmo_core_tests)
  # Stand-ins for the system programs go beside the test executable, where Windows looks for a
  # program first; the scriptable child goes with the other test helpers.
  get_target_property(_velmo_tests_dir velmo_core_tests RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _velmo_tests_dir)
    set(_velmo_tests_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  foreach(name taskkill powershell win32_child)
    add_executable(velmo_win_${name} win/test-helpers/${name}.cpp)
    target_link_libraries(velmo_win_${name} PRIVATE velmo_warnings)
    # wmain entry points
    target_link_options(velmo_win_${name} PRIVATE -municode)
    set_target_properties(velmo_win_${name} PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${_velmo_tests_dir})
    add_dependencies(velmo_core_tests velmo_win_${name})
  endforeach()
  set_target_properties(velmo_win_win32_child PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-helpers)

  # The tests read the resources back from their own executable.
  target_link_libraries(velmo_core_tests PRIVATE velmo_win_resources version)
  target_include_directories(velmo_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win/src)
endif()
