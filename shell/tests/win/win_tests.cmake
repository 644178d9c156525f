# Tests of the Windows desktop program under Wine. Wine has no WebView2 runtime, so the suite
# brings a stand-in WebView2Loader.dll (fake_webview2.cpp) that records what the page host does
# and lets the test drive it; the real velmo-hub.exe runs with it. A second run uses the SDK's
# real loader, which finds no runtime under Wine.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VELMO_WEBVIEW2_STUBS ${CMAKE_CURRENT_BINARY_DIR}/webview2_stubs.h)
add_custom_command(
  OUTPUT ${VELMO_WEBVIEW2_STUBS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win/tools/webview2_gen.py
          ${VELMO_WEBVIEW2_INCLUDE}/WebView2.h stubs ${VELMO_WEBVIEW2_STUBS}
          ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2
          ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebResourceRequest
          ICoreWebView2WebResourceResponse ICoreWebView2NavigationStartingEventArgs
          ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
          ICoreWebView2Settings3 ICoreWebView2PermissionRequestedEventArgs
          ICoreWebView2ProcessFailedEventArgs
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/tools/webview2_gen.py ${VELMO_WEBVIEW2_INCLUDE}/WebView2.h
  COMMENT "Generating the stand-in bases from WebView2.h"
  VERBATIM)

add_library(velmo_fake_webview2 SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/win/fake_webview2.cpp
                                       ${VELMO_WEBVIEW2_STUBS})
target_include_directories(velmo_fake_webview2 PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(velmo_fake_webview2 PRIVATE velmo_webview2_sdk nlohmann_json::nlohmann_json
                                                  ws2_32 ole32 user32 shell32 velmo_warnings)
target_compile_definitions(velmo_fake_webview2 PRIVATE UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)
# No mingw runtime DLL travels with it.
target_link_options(velmo_fake_webview2 PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(velmo_fake_webview2 PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-webview2)

# The window layer's decisions that Wine cannot show on screen, in a GoogleTest binary of their
# own: it links the window layer, which the core's tests do not.
add_executable(velmo_win_gui_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/win/window_rules_test.cpp)
target_link_libraries(velmo_win_gui_tests PRIVATE velmo_win_gui velmo_win_resources velmo_warnings
                                                  GTest::gtest GTest::gtest_main)
gtest_discover_tests(velmo_win_gui_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_custom_target(velmo_win_shell_tests ALL
  DEPENDS velmo-hub velmo_fake_webview2 velmo_win_win32_child velmo_win_gui_tests)

add_test(NAME win_shell
  COMMAND ${Python3_EXECUTABLE} -u ${CMAKE_CURRENT_SOURCE_DIR}/tests/win/test_win_shell.py
          $<TARGET_FILE:velmo-hub> $<TARGET_FILE:velmo_fake_webview2> ${VELMO_WEBVIEW2_LOADER}
          $<TARGET_FILE:velmo_win_win32_child>)
# The longest test: started first, so the short ones run beside it.
set_tests_properties(win_shell PROPERTIES TIMEOUT 1500 COST 1000 LABELS windows-gui)
