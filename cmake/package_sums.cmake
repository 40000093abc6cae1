# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS): writes
# SHA256SUMS into the folder the packages go to (CPACK_PACKAGE_DIRECTORY, the
# build folder or cpack -B), one line per package in the form sha256sum reads
# ("<hash>  <name>"), so that `sha256sum -c SHA256SUMS` in that folder checks
# them. cpack calls this before it moves the packages there, so the sums are
# taken of the files it made, which it moves unchanged. The lines are sorted
# and the file holds nothing else: it is as reproducible as the packages.
set(lines "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" sum)
  list(APPEND lines "${sum}  ${name}")
endforeach()
if(NOT lines)
  message(FATAL_ERROR "SHA256SUMS: cpack names no package")
endif()
list(SORT lines)
list(JOIN lines "\n" text)
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${text}\n")
message(STATUS "SHA256SUMS written in ${CPACK_PACKAGE_DIRECTORY}")
