# The dashboard page, built into ui/dist when dist is missing or older than any of its sources.
# Both window layers embed it; VELMO_UI_STAMP names the build's output for their embedding rule.
file(GLOB_RECURSE VELMO_UI_SOURCES CONFIGURE_DEPENDS
  ${VELMO_UI_DIR}/src/*.ts ${VELMO_UI_DIR}/src/*.tsx ${VELMO_UI_DIR}/src/*.css
  ${VELMO_UI_DIR}/public/*)
list(FILTER VELMO_UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND VELMO_UI_SOURCES ${VELMO_UI_DIR}/index.html ${VELMO_UI_DIR}/package.json
  ${VELMO_UI_DIR}/vite.config.ts)
find_program(VELMO_NPM npm REQUIRED)
set(VELMO_UI_STAMP ${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp)
add_custom_command(
  OUTPUT ${VELMO_UI_STAMP} ${VELMO_UI_DIR}/dist/index.html
  COMMAND ${VELMO_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMO_UI_STAMP}
  WORKING_DIRECTORY ${VELMO_UI_DIR}
  DEPENDS ${VELMO_UI_SOURCES}
  COMMENT "Building the dashboard page (ui/dist)"
  VERBATIM)
