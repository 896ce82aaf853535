# What `cmake --install` puts where, and the packages CPack makes of it.
include(GNUInstallDirs)

# Folders made by the install are 0755 whatever the umask of whoever runs it,
# so that the packages made of them do not depend on it either (files get
# fixed modes from install() already).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

configure_file(doc/vostrel.1.in ${PROJECT_BINARY_DIR}/doc/vostrel.1 @ONLY)

# Components: `tool` is the program and its manual page, `doc` what a user
# of the tarball or the zip reads (the Debian package carries the same in
# Debian's own form), `debian` the files only a Debian package carries.
if(WIN32)
  # A folder of its own: the program and what a user should read.
  install(TARGETS vostrel RUNTIME DESTINATION . COMPONENT tool)
  # What a user reads, as text that Notepad shows well: CRLF line breaks,
  # ASCII, lines of 78 columns, the Markdown laid out as text.
  set(notepad_texts "")
  foreach(document README.md CHANGELOG.md LICENSE)
    get_filename_component(name ${document} NAME_WE)
    set(text ${PROJECT_BINARY_DIR}/doc/${name}.txt)
    set(markdown OFF)
    if(document MATCHES "\\.md$")
      set(markdown ON)
    endif()
    add_custom_command(
      OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${document}
              -DOUTPUT=${text} -DMARKDOWN=${markdown}
              -P ${PROJECT_SOURCE_DIR}/cmake/notepad-text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${document}
              ${PROJECT_SOURCE_DIR}/cmake/notepad-text.cmake)
    list(APPEND notepad_texts ${text})
  endforeach()
  add_custom_target(notepad_texts ALL DEPENDS ${notepad_texts})
  install(FILES ${notepad_texts} DESTINATION . COMPONENT doc)
  # Windows has no `man`: the manual page goes with the program as text
  # (MANUAL.txt), rendered from the same page by groff where it is found;
  # the zip is made only where it is (see CMakeLists.txt).
  find_program(VOSTREL_GROFF_COMMAND groff)
  if(VOSTREL_GROFF_COMMAND)
    add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/doc/MANUAL.txt
      COMMAND ${CMAKE_COMMAND} -DGROFF=${VOSTREL_GROFF_COMMAND}
              -DPAGE=${PROJECT_BINARY_DIR}/doc/vostrel.1
              -DOUTPUT=${PROJECT_BINARY_DIR}/doc/MANUAL.txt
              -P ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
      DEPENDS ${PROJECT_BINARY_DIR}/doc/vostrel.1
              ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake)
    add_custom_target(manual_text ALL
      DEPENDS ${PROJECT_BINARY_DIR}/doc/MANUAL.txt)
    install(FILES ${PROJECT_BINARY_DIR}/doc/MANUAL.txt DESTINATION .
            COMPONENT doc)
  endif()
else()
  install(TARGETS vostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tool)
  install(FILES README.md LICENSE CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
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
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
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
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vostrel
          COMPONENT debian)
  install(FILES packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME vostrel COMPONENT debian)
endif()

# Packages are stamped with the time of the sources, not of the build, so
# that two builds of one commit give the same bytes: SOURCE_DATE_EPOCH where
# it is set, otherwise the date CHANGELOG.md gives this version. Nothing else
# is asked (no version control, no clock), so a tree builds the same bytes
# with or without git, from a checkout or from an unpacked source tarball.
if(NOT DEFINED VOSTREL_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(VOSTREL_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
    set(epoch_from "SOURCE_DATE_EPOCH")
    if(NOT VOSTREL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR
        "SOURCE_DATE_EPOCH is \"${VOSTREL_SOURCE_DATE_EPOCH}\": it must be seconds since 1970")
    endif()
  else()
    string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
    file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_heading
         REGEX "^## ${version_pattern} " LIMIT_COUNT 1)
    if(NOT release_heading MATCHES "\\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)")
      message(FATAL_ERROR
        "CHANGELOG.md: no \"## ${PROJECT_VERSION} (YYYY-MM-DD)\" entry to date the packages by")
    endif()
    # Days since 1970-01-01 of a proleptic Gregorian date (the civil-date
    # formula with years starting in March).
    math(EXPR y "${CMAKE_MATCH_1}")
    math(EXPR m "${CMAKE_MATCH_2}")
    math(EXPR d "${CMAKE_MATCH_3}")
    if(m LESS_EQUAL 2)
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR era "${y} / 400")
    math(EXPR yoe "${y} - ${era} * 400")
    math(EXPR mp "(${m} + 9) % 12")
    math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR VOSTREL_SOURCE_DATE_EPOCH
         "(${era} * 146097 + ${doe} - 719468) * 86400")
    set(epoch_from "the date of ${PROJECT_VERSION} in CHANGELOG.md")
  endif()
else()
  set(epoch_from "VOSTREL_SOURCE_DATE_EPOCH as given")
endif()
message(STATUS "Package time stamps: ${VOSTREL_SOURCE_DATE_EPOCH}, from ${epoch_from}")

# What a user downloads goes to one folder, with its SHA256SUMS; CPack's own
# staging stays out of it.
set(VOSTREL_PACKAGE_OUTPUT ${PROJECT_BINARY_DIR}/packages CACHE PATH
    "The folder the finished packages and their SHA256SUMS are copied to")
set(CPACK_VOSTREL_PACKAGE_OUTPUT ${VOSTREL_PACKAGE_OUTPUT})
if(VOSTREL_PACKAGE_FILES AND NOT WIN32)
  # Packages of an earlier version or an earlier run must not be listed
  # beside this run's.
  file(GLOB earlier_packages ${VOSTREL_PACKAGE_OUTPUT}/vostrel[-_]*
       ${VOSTREL_PACKAGE_OUTPUT}/SHA256SUMS)
  if(earlier_packages)
    file(REMOVE ${earlier_packages})
  endif()
endif()
set(CPACK_VOSTREL_SOURCE_DATE_EPOCH ${VOSTREL_SOURCE_DATE_EPOCH})
if(NOT WIN32)
  # The tarball is packed again by GNU tar, the Debian package by the
  # toolchain's ar (see cpack-publish.cmake).
  find_program(VOSTREL_TAR_COMMAND NAMES gtar tar)
  set(CPACK_VOSTREL_TAR "${VOSTREL_TAR_COMMAND}")
  set(CPACK_VOSTREL_GZIP "${GZIP_COMMAND}")
  set(CPACK_VOSTREL_AR "${CMAKE_AR}")
else()
  # The zip is packed again by Info-ZIP's zip (see cpack-publish.cmake).
  find_program(VOSTREL_ZIP_COMMAND zip)
  set(CPACK_VOSTREL_ZIP "${VOSTREL_ZIP_COMMAND}")
endif()
set(CPACK_VOSTREL_WINDOWS_SKIPPED "${VOSTREL_WINDOWS_SKIPPED}")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-publish.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-per-generator.cmake)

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
endif()
include(CPack)
