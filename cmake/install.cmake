# What `cmake --install` puts where, and the packages CPack makes of it.
include(GNUInstallDirs)

configure_file(doc/vostrel.1.in ${PROJECT_BINARY_DIR}/doc/vostrel.1 @ONLY)

if(WIN32)
  # A folder of its own: the program and what a user should read.
  install(TARGETS vostrel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)
else()
  install(TARGETS vostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual pages and Debian changelogs are installed compressed, with no
  # name or time stamp inside, so that packages build byte for byte alike.
  find_program(GZIP_COMMAND gzip REQUIRED)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/doc/vostrel.1.gz
    COMMAND ${GZIP_COMMAND} -9nc ${PROJECT_BINARY_DIR}/doc/vostrel.1
            > ${PROJECT_BINARY_DIR}/doc/vostrel.1.gz
    DEPENDS ${PROJECT_BINARY_DIR}/doc/vostrel.1)
  add_custom_target(manual_page ALL
    DEPENDS ${PROJECT_BINARY_DIR}/doc/vostrel.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/doc/vostrel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The files a Debian package must carry beside the program.
option(VOSTREL_PACKAGE_FILES
  "Install the copyright, changelog and lintian files of the Debian package"
  OFF)
if(VOSTREL_PACKAGE_FILES AND NOT WIN32)
  configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
                 @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${GZIP_COMMAND} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
            > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
  add_custom_target(debian_changelog ALL
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  install(FILES packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vostrel)
  install(FILES packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME vostrel)
endif()

set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "The vostrel authors")
set(CPACK_PACKAGE_CONTACT "The vostrel authors <vostrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vostrel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
vostrel takes the xwm audio out of a FUZ voice container (with /l its lip
data too), puts new audio into a container while keeping its header and lip
data, or builds a new container from a lip file and an xwm file.
.
Insertion writes the new container beside the old one, flushes it and
renames it into place, so a failed or interrupted run never loses a
container. Every failure appends one entry to errors.log in the working
folder, which makes the tool fit for scripts over thousands of files.]=])
  # The TGZ holds the same tree as the Debian package, for any Linux.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-per-generator.cmake)
endif()
include(CPack)
