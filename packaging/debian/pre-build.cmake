# Run by CPack once the package's files are staged, before it packs them.
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(doc ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME})

# The Debian changelog: one entry, for the version being packaged. It is dated SOURCE_DATE_EPOCH
# (string(TIMESTAMP) reads it; scripts/package sets it to the last commit's time) and gzip -n
# leaves out the name and time, so the same commit gives the same file. The version carries no
# Debian revision (the packaging lives in the program's own source), so Debian names the file
# changelog.gz.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${doc}/changelog
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) bookworm; urgency=medium\n"
  "\n"
  "  * Nimbrel Programmer ${CPACK_PACKAGE_VERSION}.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9 -n -f ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)

# The installed files have the modes their install rules give; what the umask of the one packaging
# decides is the folders' mode (mkdir masks it; a umask of 077 would make them 0700) and the
# changelog's.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${root}/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
    file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
file(CHMOD ${doc}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
