# Settings CPack applies per generator.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGE_FILE_NAME "vostrel-${CPACK_PACKAGE_VERSION}-linux-amd64")
endif()
