# Settings CPack applies per generator.

# Every archive entry and the Debian package's members carry the time of the
# sources (see install.cmake), so that the packages of one commit are the
# same bytes wherever and whenever they are built. The time configure chose
# is the one every package gets, the Windows zip's cross build included: a
# SOURCE_DATE_EPOCH set only while CPack runs would stamp some packages
# with one time and the rest with another.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VOSTREL_SOURCE_DATE_EPOCH}")

# The Debian package carries the copyright and changelog in Debian's form
# and the lintian overrides; the tarball, for any Linux, carries the
# licence, README and changelog as they are, and nothing Debian's. Each is
# one package of the components it lists. (The Windows zip holds all of its
# build's components: the program and what a user reads.)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool debian)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool doc)
  # One folder named after the tarball holds its usr/ tree.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "vostrel-${CPACK_PACKAGE_VERSION}-linux-amd64")
endif()
