# The desktop executable on Linux (GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator), with the page
# files of ui/dist embedded at build time.

find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(VELMO_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(VELMO_TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# Xlib itself, for the handler that notices the display going away.
pkg_check_modules(VELMO_X11 REQUIRED IMPORTED_TARGET x11)

set(VELMO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)

# Build-time tool that turns a folder of page files into a C++ source.
add_executable(velmo_embed ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/embed_tool.cpp
                           ${CMAKE_CURRENT_SOURCE_DIR}/src/page_assets.cpp)
target_include_directories(velmo_embed PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
pkg_check_modules(VELMO_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(velmo_embed PRIVATE PkgConfig::VELMO_GLIB velmo_warnings)

# velmo_embed_page(<output .cpp> <page folder> [DEPENDS ...]): the generated source of one page.
function(velmo_embed_page output folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND velmo_embed ${folder} ${output}
    DEPENDS velmo_embed ${ARG_DEPENDS}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/page_build.cmake)
velmo_embed_page(${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp ${VELMO_UI_DIR}/dist
  DEPENDS ${VELMO_UI_STAMP} ${VELMO_UI_DIR}/dist/index.html)

# The host: window, page, bridge, tray. Shared by the shell and the test-only fixture shell.
file(GLOB VELMO_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/*.cpp)
list(REMOVE_ITEM VELMO_GUI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/embed_tool.cpp)
add_library(velmo_gui STATIC ${VELMO_GUI_SOURCES})
target_link_libraries(velmo_gui
  PUBLIC velmo_core PkgConfig::VELMO_GTK PkgConfig::VELMO_WEBKIT PkgConfig::VELMO_TRAY
         PkgConfig::VELMO_X11
  PRIVATE velmo_warnings)
# The entry includes "desktop.h" of its platform's layer.
target_include_directories(velmo_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/gui)

set(VELMO_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/icons/velmo-hub.png)

# velmo_shell_executable(<target> <generated page source>)
function(velmo_shell_executable target page_source)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp ${page_source})
  target_link_libraries(${target} PRIVATE velmo_gui velmo_warnings)
  # The window and the tray find their icon in icons/ beside the executable.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMO_ICON_PNG}
            $<TARGET_FILE_DIR:${target}>/icons/velmo-hub.png
    VERBATIM)
endfunction()

velmo_shell_executable(velmo-hub ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
set_target_properties(velmo-hub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS velmo-hub RUNTIME DESTINATION .)
install(FILES ${VELMO_ICON_PNG} DESTINATION icons)

if(VELMO_BUILD_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/gui/gui_tests.cmake)
endif()
