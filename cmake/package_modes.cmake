# Run by cpack on the staged tree before it makes the package
# (CPACK_PRE_BUILD_SCRIPTS): every folder gets mode 0755, whatever the umask
# of the one who builds, as the folders that the install makes inherit it.
# The files already have their modes from the install rules.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
