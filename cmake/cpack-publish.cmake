# Runs after CPack made a package: copies it out of CPack's folder, where its
# staging tree (_CPack_Packages) stays, into the folder users download from,
# and lists every package there in SHA256SUMS (read by `sha256sum -c`).
file(MAKE_DIRECTORY "${CPACK_VOSTREL_PACKAGE_OUTPUT}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(COPY "${package}" DESTINATION "${CPACK_VOSTREL_PACKAGE_OUTPUT}")
  get_filename_component(name "${package}" NAME)
  message(STATUS "package: ${CPACK_VOSTREL_PACKAGE_OUTPUT}/${name}")
endforeach()

file(GLOB packages RELATIVE "${CPACK_VOSTREL_PACKAGE_OUTPUT}"
     "${CPACK_VOSTREL_PACKAGE_OUTPUT}/*.deb"
     "${CPACK_VOSTREL_PACKAGE_OUTPUT}/*.tar.gz"
     "${CPACK_VOSTREL_PACKAGE_OUTPUT}/*.zip")
list(SORT packages)
set(sums "")
foreach(name IN LISTS packages)
  file(SHA256 "${CPACK_VOSTREL_PACKAGE_OUTPUT}/${name}" sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${CPACK_VOSTREL_PACKAGE_OUTPUT}/SHA256SUMS" "${sums}")

if(CPACK_VOSTREL_WINDOWS_SKIPPED AND CPACK_GENERATOR STREQUAL "TGZ")
  message(STATUS "${CPACK_VOSTREL_WINDOWS_SKIPPED}")
endif()
