# Runs after CPack made a package: copies it out of CPack's folder, where its
# staging tree (_CPack_Packages) stays, into the folder users download from,
# and lists every package there in SHA256SUMS (read by `sha256sum -c`).

# CPack's tarball records each file as the build tree holds it: owned by
# whoever built it, with the permission bits that user's umask left. Packed
# again here, every entry is root's (0/0, numeric), the program 0755, every
# other file 0644, all stamped with the sources' time, in name order and
# compressed without a name or time: the same bytes whoever builds it, and
# unpacking it as root never hands a file to the builder's uid. It holds
# files only: a folder entry would be applied to the folder of that name
# that the user's prefix has already (/usr/local/bin made 0755 and dated
# back), and tar makes the folders a file needs by itself.
function(vostrel_repack_tarball tarball)
  if(NOT CPACK_VOSTREL_TAR)
    message(FATAL_ERROR "Packing the tarball needs GNU tar, which was not found")
  endif()
  execute_process(COMMAND "${CPACK_VOSTREL_TAR}" --version
                  OUTPUT_VARIABLE tar_version ERROR_QUIET)
  if(NOT tar_version MATCHES "GNU tar")
    message(FATAL_ERROR "Packing the tarball needs GNU tar; ${CPACK_VOSTREL_TAR} is another tar")
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${tree}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  # a=rX,u+w: 0755 for files with any execute bit (the program, which
  # install() made 0755), 0644 for the rest, whatever the bits on the disk
  # are otherwise.
  set(ENV{LC_ALL} C)
  execute_process(
    COMMAND "${CPACK_VOSTREL_TAR}" --create --file=- --format=gnu
            --no-recursion --owner=0 --group=0 --numeric-owner --mode=a=rX,u+w
            --mtime=@${CPACK_VOSTREL_SOURCE_DATE_EPOCH} -- ${files}
    COMMAND "${CPACK_VOSTREL_GZIP}" -9n
    WORKING_DIRECTORY "${tree}"
    OUTPUT_FILE "${tarball}.repacked"
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${tarball}.repacked" "${tarball}")
  file(REMOVE_RECURSE "${tree}")
endfunction()

# The Debian package's members are root's and their own bits are fixed by
# CPack, but the ar archive that holds them records the modes the builder's
# umask gave them: archived again in deterministic mode (owner 0/0, mode
# 0644, no time), in the same order (debian-binary first, as dpkg needs).
function(vostrel_repack_deb deb)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack-deb")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND "${CPACK_VOSTREL_AR}" t "${deb}"
                  OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" members "${members}")
  execute_process(COMMAND "${CPACK_VOSTREL_AR}" x "${deb}"
                  WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}.repacked")
  execute_process(COMMAND "${CPACK_VOSTREL_AR}" rcDS "${deb}.repacked" ${members}
                  WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${deb}.repacked" "${deb}")
  file(REMOVE_RECURSE "${tree}")
endfunction()

# CPack's zip records the builder's user and group ids with every entry (an
# extra field of the library it packs with, which no setting leaves out).
# Packed again by Info-ZIP's zip without extra fields (-X), an entry holds
# only its name, its bytes, its modes (0755 for the program, 0644 for the
# rest) and its DOS time, the sources' time written in UTC: the same bytes
# whoever builds it. Files only, in name order.
function(vostrel_repack_zip zip)
  if(NOT CPACK_VOSTREL_ZIP)
    message(FATAL_ERROR "Packing the Windows zip needs Info-ZIP's zip, which was not found")
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack-zip")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${tree}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  foreach(name IN LISTS files)
    # The times come from CPack's entries, which carry the sources' time
    # (cpack-per-generator.cmake); a DOS time has no zone, so zip is run in
    # UTC below.
    file(TIMESTAMP "${tree}/${name}" time "%s" UTC)
    if(NOT time STREQUAL CPACK_VOSTREL_SOURCE_DATE_EPOCH)
      message(FATAL_ERROR "${name} in CPack's zip is dated ${time}, not ${CPACK_VOSTREL_SOURCE_DATE_EPOCH}")
    endif()
    if(name MATCHES "\\.exe$")
      set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
    else()
      set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(CHMOD "${tree}/${name}" FILE_PERMISSIONS ${mode})
  endforeach()
  file(REMOVE "${zip}.repacked")
  set(ENV{TZ} UTC)
  # Options of its own from the environment would change what it writes.
  unset(ENV{ZIPOPT})
  execute_process(
    COMMAND "${CPACK_VOSTREL_ZIP}" -q -X -D -9 "${zip}.repacked" -- ${files}
    WORKING_DIRECTORY "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${zip}.repacked" "${zip}")
  file(REMOVE_RECURSE "${tree}")
endfunction()

file(MAKE_DIRECTORY "${CPACK_VOSTREL_PACKAGE_OUTPUT}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    vostrel_repack_tarball("${package}")
  elseif(package MATCHES "\\.deb$")
    vostrel_repack_deb("${package}")
  elseif(package MATCHES "\\.zip$")
    vostrel_repack_zip("${package}")
  endif()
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

# Once per run of the packages: this script runs after each generator, and
# the tarball is made in every run.
if(CPACK_VOSTREL_WINDOWS_SKIPPED AND CPACK_GENERATOR STREQUAL "TGZ")
  message(STATUS "${CPACK_VOSTREL_WINDOWS_SKIPPED}")
endif()
