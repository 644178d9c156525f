# nlohmann/json for the mingw-w64 build: the host's header-only package, with an include folder
# that holds nothing but nlohmann/ (see cmake/mingw-w64.cmake).
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_velmo_json_include ${CMAKE_BINARY_DIR}/third-party/nlohmann-json/include)
  file(MAKE_DIRECTORY ${_velmo_json_include})
  if(NOT EXISTS ${_velmo_json_include}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_velmo_json_include}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_velmo_json_include})
endif()
