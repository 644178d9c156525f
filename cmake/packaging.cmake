# The Debian package (CPack's DEB generator): the shell and its resource folder under
# /opt/velmo-hub, a launcher on the PATH, a desktop entry with the icon in the hicolor theme, and
# the account that the reference hub server runs PostgreSQL under when it is started as root.
#
# The files outside /opt belong to the component "deb_integration", which a plain
# `cmake --install build --prefix DIR` leaves out: only the package puts files into /usr.

set(_deb_dir ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_deb_build ${CMAKE_BINARY_DIR}/packaging/deb)
file(MAKE_DIRECTORY ${_deb_build})

# The launcher on the PATH is a link to the real executable, which finds its resource folder from
# its own resolved path.
file(CREATE_LINK /opt/velmo-hub/velmo-hub ${_deb_build}/velmo-hub SYMBOLIC)
install(FILES ${_deb_build}/velmo-hub DESTINATION /usr/bin
        COMPONENT deb_integration EXCLUDE_FROM_ALL)
install(FILES ${_deb_dir}/velmo-hub.desktop DESTINATION /usr/share/applications
        RENAME com.ostrel.velmo.hub.desktop COMPONENT deb_integration EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/shell/icons/velmo-hub.png
        DESTINATION /usr/share/icons/hicolor/256x256/apps COMPONENT deb_integration EXCLUDE_FROM_ALL)
install(FILES ${_deb_dir}/copyright DESTINATION /usr/share/doc/velmo-hub
        COMPONENT deb_integration EXCLUDE_FROM_ALL)
install(FILES ${_deb_dir}/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME velmo-hub COMPONENT deb_integration EXCLUDE_FROM_ALL)

# The hub server is installed under its launch name, which install(TARGETS) cannot give it, so
# CPack's stripping does not reach it.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/app-image/Velmo Hub/Velmo Hub\" COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

# Debian wants the changelog and the manual page compressed at the highest level without a time
# stamp. A package whose version has no Debian revision is native: its changelog is changelog.gz.
set(_changelog ${_deb_build}/changelog)
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_changelog}
  "velmo-hub (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ostrel <packages@ostrel.invalid>  ${_changelog_date}\n")
configure_file(${_deb_dir}/velmo-hub.1 ${_deb_build}/velmo-hub.1 COPYONLY)
add_custom_command(
  OUTPUT ${_changelog}.gz ${_deb_build}/velmo-hub.1.gz
  COMMAND gzip -n -9 -f -k ${_changelog} ${_deb_build}/velmo-hub.1
  DEPENDS ${_changelog} ${_deb_dir}/velmo-hub.1
  VERBATIM)
add_custom_target(velmo_deb_docs ALL DEPENDS ${_changelog}.gz ${_deb_build}/velmo-hub.1.gz)
install(FILES ${_deb_build}/velmo-hub.1.gz DESTINATION /usr/share/man/man1
        COMPONENT deb_integration EXCLUDE_FROM_ALL)
install(FILES ${_changelog}.gz DESTINATION /usr/share/doc/velmo-hub
        COMPONENT deb_integration EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo-hub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ostrel)
set(CPACK_PACKAGE_CONTACT "ostrel <packages@ostrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmo Hub: local hub server control panel")
set(CPACK_PACKAGE_DESCRIPTION
  "The desktop program of a restaurant's hub machine: it prepares the\n"
  "installation's data folder, starts and supervises the local hub server\n"
  "(PostgreSQL, object store and the restaurant's web application) and\n"
  "shows the local control panel.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/velmo-hub)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified deb_integration)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The hub server runs Debian's PostgreSQL 15 from its own folder; nothing of it is copied.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "postgresql-15, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_deb_dir}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
include(CPack)
