# The Windows side of the native half, cross-built with mingw-w64 (cmake/mingw-w64.cmake): the
# core with the Win32 platform layer, the desktop executable velmo-hub.exe (Win32 window layer
# and WebView2 page host, shell/src/win/), its resources (version information, manifest, icon),
# and the tests with their Windows stand-ins, run under Wine.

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

# ---------------------------------------------------------------------------------------------
# The desktop executable. The WebView2 SDK (headers and the x64 loader DLL) is fetched into the
# build folder by scripts/fetch-webview2-sdk.sh with `dotnet restore`.

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/win/webview2-sdk/webview2-sdk.csproj _velmo_wv2_line
     REGEX "Microsoft.Web.WebView2")
string(REGEX REPLACE ".*Version=\"([^\"]+)\".*" "\\1" VELMO_WEBVIEW2_VERSION "${_velmo_wv2_line}")
set(VELMO_WEBVIEW2_SDK
    ${PROJECT_SOURCE_DIR}/build-win/webview2-sdk/microsoft.web.webview2/${VELMO_WEBVIEW2_VERSION}
    CACHE PATH "The unpacked WebView2 SDK package")
set(VELMO_WEBVIEW2_INCLUDE ${VELMO_WEBVIEW2_SDK}/build/native/include)
set(VELMO_WEBVIEW2_LOADER ${VELMO_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${VELMO_WEBVIEW2_INCLUDE}/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK ${VELMO_WEBVIEW2_VERSION} is missing from "
                      "${VELMO_WEBVIEW2_SDK}: run scripts/fetch-webview2-sdk.sh (needs dotnet)")
endif()
# The runtime version this SDK was made for, which the environment options announce.
file(STRINGS ${VELMO_WEBVIEW2_INCLUDE}/WebView2EnvironmentOptions.h _velmo_wv2_target
     REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX REPLACE ".*L\"([^\"]+)\".*" "\\1" VELMO_WEBVIEW2_TARGET "${_velmo_wv2_target}")

add_library(velmo_webview2_sdk INTERFACE)
target_include_directories(velmo_webview2_sdk SYSTEM INTERFACE
  ${CMAKE_CURRENT_SOURCE_DIR}/win/include ${VELMO_WEBVIEW2_INCLUDE})

# The page files, embedded by the build-time tool, which runs on the build machine: it is built
# with the build machine's own compiler.
set(VELMO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
find_program(VELMO_HOST_CXX NAMES c++ g++ REQUIRED)
find_program(VELMO_HOST_PKG_CONFIG NAMES pkg-config REQUIRED)
execute_process(COMMAND ${VELMO_HOST_PKG_CONFIG} --cflags --libs glib-2.0
                OUTPUT_VARIABLE _velmo_glib OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _velmo_glib_rc)
if(NOT _velmo_glib_rc EQUAL 0)
  message(FATAL_ERROR "The page embedding tool needs the build machine's glib-2.0 (libglib2.0-dev)")
endif()
separate_arguments(_velmo_glib UNIX_COMMAND "${_velmo_glib}")
set(VELMO_HOST_EMBED ${CMAKE_CURRENT_BINARY_DIR}/velmo_embed_host)
add_custom_command(
  OUTPUT ${VELMO_HOST_EMBED}
  COMMAND ${VELMO_HOST_CXX} -std=c++20 -O1 -I${CMAKE_CURRENT_SOURCE_DIR}/src
          ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/embed_tool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/page_assets.cpp ${_velmo_glib} -o ${VELMO_HOST_EMBED}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/embed_tool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/page_assets.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/page_assets.h
  COMMENT "Building the page embedding tool for the build machine"
  VERBATIM)

include(${CMAKE_CURRENT_LIST_DIR}/page_build.cmake)
set(VELMO_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
add_custom_command(
  OUTPUT ${VELMO_PAGE_SOURCE}
  COMMAND ${VELMO_HOST_EMBED} ${VELMO_UI_DIR}/dist ${VELMO_PAGE_SOURCE}
  DEPENDS ${VELMO_HOST_EMBED} ${VELMO_UI_STAMP}
  COMMENT "Embedding the page files of ${VELMO_UI_DIR}/dist"
  VERBATIM)

file(GLOB VELMO_WIN_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/win/*.cpp)
add_library(velmo_win_gui STATIC ${VELMO_WIN_GUI_SOURCES})
target_include_directories(velmo_win_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/win
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win/src)
target_compile_definitions(velmo_win_gui PUBLIC UNICODE _UNICODE NOMINMAX
  _WIN32_WINNT=0x0A00 WINVER=0x0A00
  PRIVATE VELMO_WEBVIEW2_TARGET_VERSION=L"${VELMO_WEBVIEW2_TARGET}")
target_link_libraries(velmo_win_gui
  PUBLIC velmo_core velmo_webview2_sdk ole32 oleaut32 uuid shell32 shlwapi user32 gdi32 comctl32
         dwmapi advapi32
  PRIVATE velmo_warnings)

add_executable(velmo-hub WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp ${VELMO_PAGE_SOURCE})
target_link_libraries(velmo-hub PRIVATE velmo_win_gui velmo_win_resources velmo_warnings)
set_target_properties(velmo-hub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The SDK's loader beside the executable, which loads it from its own folder only.
add_custom_command(TARGET velmo-hub POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMO_WEBVIEW2_LOADER} ${CMAKE_BINARY_DIR}/
  VERBATIM)
install(TARGETS velmo-hub RUNTIME DESTINATION .)
install(FILES ${VELMO_WEBVIEW2_LOADER} DESTINATION .)
# The hub server's launcher, "Velmo Hub.exe", comes with the installation; the folder it lives in
# is laid out here.
install(DIRECTORY DESTINATION "app-image/Velmo Hub")

if(VELMO_BUILD_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/win/win_tests.cmake OPTIONAL)
endif()
